#pragma once

#include <functional>

#include "Journal.h"
#include "Windows.h"

namespace roduvera::testing {

class FakeLoginItemsWindow final : public LoginItemsWindowPort {
  public:
    explicit FakeLoginItemsWindow(Journal& j) : journal_(j) {}
    int shows = 0;
    // What happens while the window is open: events go on under the wait.
    std::function<void()> whileOpen;
    void show() override {
        ++shows;
        journal_.add("loginItems.show");
    }
    void waitUntilClosed() override {
        journal_.add("loginItems.waitUntilClosed");
        if (whileOpen)
            whileOpen();
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing

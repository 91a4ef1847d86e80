/*
 * Counts each show() of the settings window and journals shows and closes, so tests can check
 * their order against other fakes' events.
 */
#pragma once

#include "Journal.h"
#include "Windows.h"

namespace roduvera::testing {

class FakeSettingsWindow final : public SettingsWindowPort {
  public:
    explicit FakeSettingsWindow(Journal& j) : journal_(j) {}
    int shows = 0;
    void show() override {
        ++shows;
        journal_.add("settings.show");
    }
    void close() override { journal_.add("settings.close"); }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing

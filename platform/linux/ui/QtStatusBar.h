#pragma once

#include <chrono>
#include <memory>

#include "Log.h"
#include "Ui.h"

namespace roduvera {

// Makes the tray status item on the session bus, with the installed icons.
class QtStatusBar final : public StatusBar {
  public:
    // How long the item waits for a tray host, at start and when one goes, before it shows its
    // window: a panel that restarts is back within it.
    static constexpr std::chrono::milliseconds kTrayGrace{2000};

    explicit QtStatusBar(Log& log, std::chrono::milliseconds grace = kTrayGrace)
        : log_(log), grace_(grace) {}
    std::unique_ptr<StatusItem> createStatusItem() override;

  private:
    Log& log_;
    std::chrono::milliseconds grace_;
};

}  // namespace roduvera

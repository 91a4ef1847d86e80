#pragma once

#include <functional>
#include <memory>

#include "DisplaySource.h"
#include "LidSource.h"
#include "MainQueue.h"
#include "Subscription.h"

namespace roduvera {

// Reports each open-to-closed edge of the lid seen by a one-second poll while running.
class LidMonitor {
  public:
    LidMonitor(LidSource& lid, MainQueue& mainQueue);

    static bool isLidClosed(LidSource& lid);

    void start();
    void stop();
    bool isRunning() const { return timer_ != nullptr; }

    std::function<void()> onLidClosed;

  private:
    void tick();

    LidSource& lid_;
    MainQueue& mainQueue_;
    std::unique_ptr<Subscription> timer_;
    bool lastClosed_ = false;
};

namespace Displays {
// True when at least one connected display is not the built-in panel.
bool hasExternal(DisplaySource& displays);
}  // namespace Displays

}  // namespace roduvera

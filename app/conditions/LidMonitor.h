#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "DisplaySource.h"
#include "LidSource.h"
#include "Lifetime.h"
#include "MainQueue.h"
#include "Subscription.h"

namespace roduvera {

// Reports each open-to-closed edge of the lid seen by a one-second poll while running. The lid
// is read without blocking; each answer is judged when it arrives, and a poll is skipped while
// the previous read is still out.
class LidMonitor {
  public:
    LidMonitor(LidSource& lid, MainQueue& mainQueue);

    // Reads the baseline now for a start() that follows: arming asks for it before its helper
    // round trip, so a lid closed meanwhile is still an edge. Does nothing while running.
    void prime();
    void start();
    void stop();
    bool isRunning() const { return timer_ != nullptr; }

    std::function<void()> onLidClosed;

  private:
    void read(bool baseline);
    void answered(bool baseline, bool closed);

    LidSource& lid_;
    MainQueue& mainQueue_;
    std::unique_ptr<Subscription> timer_;
    bool lastClosed_ = false;
    bool baselineKnown_ = false;
    bool primed_ = false;
    bool reading_ = false;
    // Counts starts and stops: an answer to an earlier run is ignored.
    std::uint64_t run_ = 0;
    Lifetime lifetime_;
};

namespace Displays {
// True when at least one connected display is not the built-in panel.
bool hasExternal(DisplaySource& displays);
}  // namespace Displays

}  // namespace roduvera

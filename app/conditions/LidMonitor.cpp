#include "LidMonitor.h"

#include <chrono>

namespace roduvera {

LidMonitor::LidMonitor(LidSource& lid, MainQueue& mainQueue) : lid_(lid), mainQueue_(mainQueue) {}

bool LidMonitor::isLidClosed(LidSource& lid) {
    return lid.clamshellClosed().value_or(false);
}

void LidMonitor::start() {
    if (timer_) {
        return;
    }
    lastClosed_ = isLidClosed(lid_);
    // The timer handle is owned by the monitor and ends with it, so no tick can run after the
    // monitor is gone.
    timer_ = mainQueue_.every(std::chrono::seconds(1), [this] { tick(); });
}

void LidMonitor::stop() {
    timer_.reset();
    lastClosed_ = false;
}

void LidMonitor::tick() {
    const bool closed = isLidClosed(lid_);
    if (closed && !lastClosed_ && onLidClosed) {
        onLidClosed();
    }
    // The callback may have stopped the monitor; a stopped monitor keeps no lid state.
    if (timer_) {
        lastClosed_ = closed;
    }
}

namespace Displays {

bool hasExternal(DisplaySource& displays) {
    const std::optional<std::vector<OnlineDisplay>> online = displays.onlineDisplays();
    if (!online) {
        return false;
    }
    for (const OnlineDisplay& display : *online) {
        if (!display.builtIn) {
            return true;
        }
    }
    return false;
}

}  // namespace Displays

}  // namespace roduvera

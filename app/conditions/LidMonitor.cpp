#include "LidMonitor.h"

#include <chrono>

namespace roduvera {

LidMonitor::LidMonitor(LidSource& lid, MainQueue& mainQueue) : lid_(lid), mainQueue_(mainQueue) {}

void LidMonitor::read(bool baseline) {
    reading_ = true;
    lid_.readClamshell(lifetime_.guard([this, run = run_, baseline](std::optional<bool> closed) {
        if (run_ != run) {
            return;
        }
        reading_ = false;
        // Any failure to read counts as open.
        answered(baseline, closed.value_or(false));
    }));
}

void LidMonitor::answered(bool baseline, bool closed) {
    if (baseline || !baselineKnown_) {
        // A lid that is already closed when polling starts is not reported.
        lastClosed_ = closed;
        baselineKnown_ = true;
        return;
    }
    const std::uint64_t run = run_;
    if (closed && !lastClosed_ && onLidClosed) {
        onLidClosed();
    }
    // The callback may have stopped (or restarted) the monitor; a stopped one keeps no state.
    if (timer_ && run_ == run) {
        lastClosed_ = closed;
    }
}

void LidMonitor::prime() {
    if (timer_) {
        return;
    }
    ++run_;
    baselineKnown_ = false;
    primed_ = true;
    read(true);
}

void LidMonitor::start() {
    if (timer_) {
        return;
    }
    if (!primed_) {
        ++run_;
        baselineKnown_ = false;
        read(true);
    }
    primed_ = false;
    // The timer handle is owned by the monitor and ends with it, so no tick can run after the
    // monitor is gone.
    timer_ = mainQueue_.every(std::chrono::seconds(1), [this] {
        if (!reading_) {
            read(false);
        }
    });
}

void LidMonitor::stop() {
    timer_.reset();
    ++run_;
    lastClosed_ = false;
    baselineKnown_ = false;
    primed_ = false;
    reading_ = false;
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

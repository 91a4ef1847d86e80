/*
 * Maps the requests from the bus onto the keep-awake switch and publishes the outcome. A request
 * updates the bookkeeping and asks the switch; the switch reports changes to keepAwakeChanged,
 * which settles the reason and publishes. Two things here can end keep-awake without a request:
 * the deadline set by turnOn, and the end of the last hold while offWhenHoldsEnd_ is set. Timers
 * are not cancelled: each carries a number from nextId_ and does nothing once that number is no
 * longer current.
 */
#include "RemoteControl.h"

#include <algorithm>
#include <utility>

namespace roduvera {

namespace {

const std::string kTimeUpCause = "the time was up";
const std::string kHoldsEndedCause = "the command it was kept on for ended";
const std::string kByHandCause = "you turned it off";

std::string stopped(const std::string& cause) {
    return "Stopped because " + cause + ".";
}

}  // namespace

RemoteControl::RemoteControl(KeepAwakeSwitch& keepAwake, ControlBus& bus, MainQueue& queue,
                             Log& log)
    : keepAwake_(keepAwake), bus_(bus), queue_(queue), log_(log) {
    keepAwake_.observe(
        lifetime_.guard(*this, [](RemoteControl& self, bool on, const std::string& sentence) {
            self.keepAwakeChanged(on, sentence);
        }));
    // The state is read and published before serve, so that it is in place when requests come. on_
    // must match the switch here, or a first turn-off would not be recognised as one.
    on_ = keepAwake_.isOn();
    publish();
    bus_.serve(*this);
}

RemoteControl::~RemoteControl() {
    keepAwake_.observe(nullptr);
}

void RemoteControl::turnOn(std::chrono::seconds limit, Answer answer) {
    // Asked for on its own, keep-awake outlasts the commands that hold it.
    offWhenHoldsEnd_ = false;
    // The timer of an earlier limit still fires, but its number no longer matches. With limits
    // numbered 1 and 2, the first timer finds deadline_ at 2 and leaves keep-awake on.
    deadline_ = 0;
    ++explicitTurnOns_;
    publish();
    keepAwake_.turnOn(lifetime_.guard(*this, [limit, answer = std::move(answer)](
                                                 RemoteControl& self, bool on,
                                                 const std::string& reason) {
        // The limit runs from the moment keep-awake came on, not from the request, so slow arming
        // does not use it up.
        if (on && limit.count() > 0) {
            const std::uint64_t deadline = self.nextId_++;
            self.deadline_ = deadline;
            self.deadlineAt_ = self.queue_.monotonicNow() + limit;
            self.queue_.after(limit, self.lifetime_.guard(self, [deadline](RemoteControl& self) {
                self.timeIsUp(deadline);
            }));
            self.publish();
        }
        answer(on, reason);
    }));
}

// Holds of commands still running stay in holds_ and count again if keep-awake comes back on.
void RemoteControl::turnOff(Done done) {
    offWhenHoldsEnd_ = false;
    if (keepAwake_.isOn()) {
        cause_ = kByHandCause;
    }
    // Also while keep-awake is only coming on: the turn-off wins over the arming under way.
    keepAwake_.turnOff(std::move(done));
}

void RemoteControl::hold(const std::string& client, std::chrono::seconds limit, Answer answer) {
    const bool wasOn = keepAwake_.isOn();
    const std::uint64_t turnOnsBefore = explicitTurnOns_;
    const std::uint64_t id = nextId_++;
    std::optional<TimePoint> endsAt;
    if (limit.count() > 0) {
        endsAt = queue_.monotonicNow() + limit;
        queue_.after(limit, lifetime_.guard(*this, [client, id](RemoteControl& self) {
            if (self.holds_.count(client) != 0 && self.holds_[client].id == id) {
                self.log_.line("[roduvera] time is up for " + client + " — ending its hold");
                self.endHold(client, id, kTimeUpCause);
            }
        }));
    }
    // Stored before arming, with granted still false, so a client that leaves meanwhile takes its
    // entry with it. A second hold of the same client replaces the first, and the new id makes the
    // old timer miss.
    holds_[client] = Hold{
        id,
        bus_.watchClient(client, lifetime_.guard(*this,
                                                 [client, id](RemoteControl& self) {
                                                     self.endHold(client, id, kHoldsEndedCause);
                                                 })),
        endsAt};
    keepAwake_.turnOn(
        lifetime_.guard(*this, [client, id, wasOn, turnOnsBefore, answer = std::move(answer)](
                                   RemoteControl& self, bool on, const std::string& reason) {
            auto it = self.holds_.find(client);
            const bool current = it != self.holds_.end() && it->second.id == id;
            if (!on) {
                if (current) {
                    self.holds_.erase(it);
                }
                answer(false, reason);
                return;
            }
            // Only a hold that found keep-awake off, with no separate turn-on since, ties it to
            // the holds. If the count was 3 at the request and is 4 now, keep-awake was also asked
            // for on its own and stays on.
            if (!wasOn && self.explicitTurnOns_ == turnOnsBefore) {
                self.offWhenHoldsEnd_ = true;
            }
            if (current) {
                it->second.granted = true;
                self.publish();
            }
            answer(true, {});
            self.offOnceHoldsEnd(kHoldsEndedCause);  // the client may have gone while arming
        }));
}

void RemoteControl::release(const std::string& client) {
    auto it = holds_.find(client);
    if (it != holds_.end()) {
        endHold(client, it->second.id, kHoldsEndedCause);
    }
}

void RemoteControl::endHold(const std::string& client, std::uint64_t id, const std::string& cause) {
    auto it = holds_.find(client);
    if (it == holds_.end() || it->second.id != id) {
        return;
    }
    holds_.erase(it);
    publish();
    offOnceHoldsEnd(cause);
}

void RemoteControl::offOnceHoldsEnd(const std::string& cause) {
    // Holds not granted yet count too, so a command still waiting for its answer keeps this from
    // turning off.
    if (holds_.empty() && offWhenHoldsEnd_) {
        offWhenHoldsEnd_ = false;
        turnOffBecause(cause);
    }
}

void RemoteControl::timeIsUp(std::uint64_t deadline) {
    if (deadline != deadline_) {
        return;  // turned off, or on again with another limit, since
    }
    deadline_ = 0;
    if (!holds_.empty()) {
        log_.line("[roduvera] time is up — keep-awake stays on until the last command ends");
        offWhenHoldsEnd_ = true;
        publish();
        return;
    }
    log_.line("[roduvera] time is up — turning keep-awake off");
    turnOffBecause(kTimeUpCause);
}

void RemoteControl::turnOffBecause(const std::string& cause) {
    if (!keepAwake_.isOn()) {
        return;
    }
    // Set before turnOff, as keepAwakeChanged reads it when the switch reports the change.
    cause_ = cause;
    keepAwake_.turnOff([] {});
}

void RemoteControl::keepAwakeChanged(bool on, const std::string& sentence) {
    const bool turnedOff = on_ && !on;
    on_ = on;
    if (turnedOff) {
        deadline_ = 0;
        offWhenHoldsEnd_ = false;
        // A guard's sentence comes first, then the cause noted by this object; with neither, the
        // turn-off counts as done by hand.
        lastReason_ =
            !sentence.empty() ? sentence : stopped(cause_.empty() ? kByHandCause : cause_);
    }
    cause_.clear();
    publish();
    if (turnedOff && !sentence.empty()) {
        bus_.turnedOff(sentence);
    }
}

// The expected time of turning off, or none when no limit settles it. With a deadline at 15:00 and
// a granted hold until 16:00 it is 16:00; one granted hold without a limit makes it none.
std::optional<RemoteControl::TimePoint> RemoteControl::offAt() const {
    if (!on_) {
        return std::nullopt;
    }
    // The holds keep it on until the last of them ends: known only when each has a limit.
    bool held = false;
    bool heldWithoutLimit = false;
    TimePoint lastHoldEnds{};
    for (const auto& [client, hold] : holds_) {
        if (!hold.granted) {
            continue;
        }
        held = true;
        if (hold.endsAt) {
            lastHoldEnds = std::max(lastHoldEnds, *hold.endsAt);
        } else {
            heldWithoutLimit = true;
        }
    }
    if (heldWithoutLimit) {
        return std::nullopt;
    }
    if (deadline_ != 0) {
        return held ? std::max(deadlineAt_, lastHoldEnds) : deadlineAt_;
    }
    // Without a limit of its own it stays on by itself, unless only the holds keep it on.
    if (!offWhenHoldsEnd_ || !held) {
        return std::nullopt;
    }
    return lastHoldEnds;
}

// Builds the whole state from the fields afresh, so callers must change them before calling it.
void RemoteControl::publish() {
    ControlState state;
    state.on = on_;
    state.lastReason = lastReason_;
    // While off, the commands still running hold nothing.
    state.holds = on_ ? static_cast<std::uint32_t>(
                            std::count_if(holds_.begin(), holds_.end(),
                                          [](const auto& entry) { return entry.second.granted; }))
                      : 0;
    state.offAt = offAt();
    bus_.publish(state);
}

}  // namespace roduvera

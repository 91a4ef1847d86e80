#include "RemoteControl.h"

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

template <typename Body>
auto RemoteControl::weakly(Body body) {
    return [this, life = std::weak_ptr<int>(life_), body = std::move(body)](auto&&... args) {
        if (life.lock()) {
            body(*this, std::forward<decltype(args)>(args)...);
        }
    };
}

RemoteControl::RemoteControl(KeepAwakeSwitch& keepAwake, ControlBus& bus, MainQueue& queue,
                             Log& log)
    : keepAwake_(keepAwake), bus_(bus), queue_(queue), log_(log) {
    keepAwake_.observe(weakly([](RemoteControl& self, bool on, const std::string& sentence) {
        self.keepAwakeChanged(on, sentence);
    }));
    on_ = keepAwake_.isOn();
    bus_.publish(on_, lastReason_);
    bus_.serve(*this);
}

RemoteControl::~RemoteControl() {
    keepAwake_.observe(nullptr);
}

void RemoteControl::turnOn(std::chrono::seconds limit, Answer answer) {
    // Asked for on its own, keep-awake outlasts the commands that hold it.
    offWhenHoldsEnd_ = false;
    deadline_ = 0;
    ++explicitTurnOns_;
    keepAwake_.turnOn(weakly([limit, answer = std::move(answer)](RemoteControl& self, bool on,
                                                                 const std::string& reason) {
        if (on && limit.count() > 0) {
            const std::uint64_t deadline = self.nextId_++;
            self.deadline_ = deadline;
            self.queue_.after(
                limit, self.weakly([deadline](RemoteControl& self) { self.timeIsUp(deadline); }));
        }
        answer(on, reason);
    }));
}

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
    holds_[client] = Hold{id, bus_.watchClient(client, weakly([client, id](RemoteControl& self) {
                                                   self.endHold(client, id);
                                               }))};
    if (limit.count() > 0) {
        queue_.after(
            limit, weakly([client, id](RemoteControl& self) {
                if (self.holds_.count(client) != 0 && self.holds_[client].id == id) {
                    self.log_.line("[roduvera] time is up for " + client + " — ending its hold");
                    self.endHold(client, id);
                }
            }));
    }
    keepAwake_.turnOn(weakly([client, id, wasOn, turnOnsBefore, answer = std::move(answer)](
                                 RemoteControl& self, bool on, const std::string& reason) {
        if (!on) {
            auto it = self.holds_.find(client);
            if (it != self.holds_.end() && it->second.id == id) {
                self.holds_.erase(it);
            }
            answer(false, reason);
            return;
        }
        if (!wasOn && self.explicitTurnOns_ == turnOnsBefore) {
            self.offWhenHoldsEnd_ = true;
        }
        answer(true, {});
        self.offOnceHoldsEnd();  // the client may have gone while arming
    }));
}

void RemoteControl::release(const std::string& client) {
    auto it = holds_.find(client);
    if (it != holds_.end()) {
        endHold(client, it->second.id);
    }
}

void RemoteControl::endHold(const std::string& client, std::uint64_t id) {
    auto it = holds_.find(client);
    if (it == holds_.end() || it->second.id != id) {
        return;
    }
    holds_.erase(it);
    offOnceHoldsEnd();
}

void RemoteControl::offOnceHoldsEnd() {
    if (holds_.empty() && offWhenHoldsEnd_) {
        offWhenHoldsEnd_ = false;
        turnOffBecause(kHoldsEndedCause);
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
        return;
    }
    log_.line("[roduvera] time is up — turning keep-awake off");
    turnOffBecause(kTimeUpCause);
}

void RemoteControl::turnOffBecause(const std::string& cause) {
    if (!keepAwake_.isOn()) {
        return;
    }
    cause_ = cause;
    keepAwake_.turnOff([] {});
}

void RemoteControl::keepAwakeChanged(bool on, const std::string& sentence) {
    const bool turnedOff = on_ && !on;
    on_ = on;
    if (turnedOff) {
        deadline_ = 0;
        offWhenHoldsEnd_ = false;
        lastReason_ =
            !sentence.empty() ? sentence : stopped(cause_.empty() ? kByHandCause : cause_);
    }
    cause_.clear();
    bus_.publish(on, lastReason_);
    if (turnedOff && !sentence.empty()) {
        bus_.turnedOff(sentence);
    }
}

}  // namespace roduvera

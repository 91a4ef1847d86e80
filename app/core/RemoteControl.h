#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ControlBus.h"
#include "KeepAwakeSwitch.h"
#include "Lifetime.h"
#include "Log.h"
#include "MainQueue.h"

namespace roduvera {

// Keep-awake for the command line: turning on with a time limit, holds of running commands
// (keep-awake stays on until the last ends), and what the bus publishes about it. Main thread
// only.
class RemoteControl final : public ControlRequests {
  public:
    RemoteControl(KeepAwakeSwitch& keepAwake, ControlBus& bus, MainQueue& queue, Log& log);
    ~RemoteControl() override;
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    void turnOn(std::chrono::seconds limit, Answer answer) override;
    void turnOff(Done done) override;
    void hold(const std::string& client, std::chrono::seconds limit, Answer answer) override;
    void release(const std::string& client) override;

    // The sentence of the last time keep-awake turned off; empty before the first.
    const std::string& lastReason() const { return lastReason_; }

  private:
    using TimePoint = MainQueue::TimePoint;
    struct Hold {
        std::uint64_t id;
        std::unique_ptr<Subscription> watch;
        // When its limit ends it; none without one.
        std::optional<TimePoint> endsAt;
        // Keep-awake came on for it; until then it is only asked for.
        bool granted = false;
    };

    void keepAwakeChanged(bool on, const std::string& sentence);
    void timeIsUp(std::uint64_t deadline);
    void endHold(const std::string& client, std::uint64_t id, const std::string& cause);
    void offOnceHoldsEnd(const std::string& cause);
    void turnOffBecause(const std::string& cause);
    std::optional<TimePoint> offAt() const;
    void publish();

    KeepAwakeSwitch& keepAwake_;
    ControlBus& bus_;
    MainQueue& queue_;
    Log& log_;
    std::map<std::string, Hold> holds_;
    bool on_ = false;  // as last published
    // A hold turned keep-awake on, so it goes off again when the last hold ends.
    bool offWhenHoldsEnd_ = false;
    // Counts the turn-ons asked for on their own, so a hold whose arming was under way when one
    // came does not take keep-awake back to ending with the holds.
    std::uint64_t explicitTurnOns_ = 0;
    // The time limit of the current turn-on, 0 for none; each limit has its own number.
    std::uint64_t deadline_ = 0;
    TimePoint deadlineAt_{};
    std::uint64_t nextId_ = 1;
    // Why this object asked for the turn-off under way.
    std::string cause_;
    std::string lastReason_;
    Lifetime lifetime_;
};

}  // namespace roduvera

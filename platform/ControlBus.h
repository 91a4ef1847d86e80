#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Subscription.h"

namespace roduvera {

// What the session's command line and scripts ask of the running application's keep-awake.
// Implemented by the application core; the bus calls it on the main thread.
class ControlRequests {
  public:
    // on: keep-awake is on now; reason: why it is not, a sentence for the user (empty when on).
    using Answer = std::function<void(bool on, const std::string& reason)>;
    using Done = std::function<void()>;
    virtual ~ControlRequests() = default;

    // Turns keep-awake on; with a limit above zero it turns off again once the limit has passed
    // (0: no limit). Answers when arming has finished or been refused.
    virtual void turnOn(std::chrono::seconds limit, Answer answer) = 0;
    // Turns keep-awake off, or stops it coming on; done runs once it is off.
    virtual void turnOff(Done done) = 0;
    // Turns keep-awake on for as long as client (a bus name) holds it, at most limit when that
    // is above zero (0: no limit). Keep-awake goes off again when the last hold ends, unless it was
    // on before the holds began. A client leaving the bus ends its hold.
    virtual void hold(const std::string& client, std::chrono::seconds limit, Answer answer) = 0;
    virtual void release(const std::string& client) = 0;
};

// What the bus publishes about keep-awake.
struct ControlState {
    bool on = false;
    // The sentence of the last time keep-awake turned off; empty before the first.
    std::string lastReason;
    // How many clients' holds keep it on now.
    std::uint32_t holds = 0;
    // The latest time its time limits let it stay on, on the main queue's monotonic clock;
    // none while off or while nothing limits it (a guard, or a run ending, may end it sooner).
    std::optional<std::chrono::steady_clock::time_point> offAt;

    bool operator==(const ControlState&) const = default;
};

// The bus those requests arrive on. Implemented by the platform.
class ControlBus {
  public:
    virtual ~ControlBus() = default;
    // Sends requests to requests from now until the bus object goes.
    virtual void serve(ControlRequests& requests) = 0;
    // Publishes the state; called again on every change of it.
    virtual void publish(const ControlState& state) = 0;
    // Tells listeners that a guard turned keep-awake off, with the alert's sentence.
    virtual void turnedOff(const std::string& sentence) = 0;
    // Calls gone once client has left the bus (soon, if it already has). Nothing is called
    // once the handle is gone.
    virtual std::unique_ptr<Subscription> watchClient(const std::string& client,
                                                      std::function<void()> gone) = 0;
};

}  // namespace roduvera

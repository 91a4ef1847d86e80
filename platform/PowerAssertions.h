#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace roduvera {

// Idle-sleep power assertions as the system holds them. Creating one may take a round trip to
// a service, so it answers later instead of blocking the main thread.
class PowerAssertions {
  public:
    // What an assertion keeps from sleeping while the user is idle.
    enum class IdleSleep { system, display };

    // What came of a request: the assertion's non-zero identifier on success, nothing when
    // nothing is held. Nothing held and not offered means the session has no service at all
    // that holds off this idle sleep, rather than one that refused or failed.
    struct Outcome {
        std::optional<std::uint32_t> id;
        bool offered = true;
    };
    using Created = std::function<void(const Outcome& outcome)>;

    virtual ~PowerAssertions() = default;
    // Asks for an assertion that prevents that idle sleep, shown under name; done runs once, on
    // the main thread, with the outcome (possibly before create returns). Answers to several
    // requests arrive in the order they were made.
    virtual void create(IdleSleep sleep, const std::string& name, Created done) = 0;
    virtual void release(std::uint32_t id) = 0;
};

}  // namespace roduvera

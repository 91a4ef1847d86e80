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

    // The assertion's non-zero identifier on success; nothing when nothing is held.
    using Created = std::function<void(std::optional<std::uint32_t> id)>;

    virtual ~PowerAssertions() = default;
    // Asks for an assertion that prevents that idle sleep, shown under name; done runs once, on
    // the main thread, with the outcome (possibly before create returns). Answers to several
    // requests arrive in the order they were made.
    virtual void create(IdleSleep sleep, const std::string& name, Created done) = 0;
    virtual void release(std::uint32_t id) = 0;
};

}  // namespace roduvera

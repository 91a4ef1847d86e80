#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace roduvera {

// Idle-sleep power assertions as the system holds them. Creating one may take a round trip to
// a service, so it answers later instead of blocking the main thread.
class PowerAssertions {
  public:
    // 0 and a non-zero identifier on success; a non-zero result and no identifier otherwise.
    using Created = std::function<void(int result, std::uint32_t id)>;

    virtual ~PowerAssertions() = default;
    // Asks for an assertion; done runs once, on the main thread, with the outcome (possibly
    // before create returns). Answers to several requests arrive in the order they were made.
    virtual void create(const std::string& type, int level, const std::string& name,
                        Created done) = 0;
    virtual void release(std::uint32_t id) = 0;
};

}  // namespace roduvera

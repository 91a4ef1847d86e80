#pragma once

#include <cstdint>
#include <string>

namespace roduvera {

// Idle-sleep power assertions as the system holds them.
class PowerAssertions {
  public:
    virtual ~PowerAssertions() = default;
    // Creates an assertion; returns 0 and writes a non-zero id on success, non-zero otherwise.
    virtual int create(const std::string& type, int level, const std::string& name,
                       std::uint32_t& id) = 0;
    virtual void release(std::uint32_t id) = 0;
};

}  // namespace roduvera

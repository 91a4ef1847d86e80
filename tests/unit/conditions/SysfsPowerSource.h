#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "PowerSource.h"
#include "SysfsPowerSupply.h"

namespace roduvera::testing {

// Power information read from a sysfs tree by the real reader, without notifications: how the
// tests look at a temporary or recorded power_supply class.
class SysfsPowerSource final : public PowerSource {
  public:
    explicit SysfsPowerSource(std::string root) : root_(std::move(root)) {}
    std::optional<PowerSnapshot> snapshot() override { return readSysfsPowerSupply(root_); }
    std::unique_ptr<Subscription> observe(std::function<void()>) override { return nullptr; }

  private:
    std::string root_;
};

}  // namespace roduvera::testing

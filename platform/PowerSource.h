#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Subscription.h"

namespace roduvera {

// One power source's description; a field is absent when missing or of another type.
struct PowerSourceDescription {
    std::optional<std::string> type;      // "InternalBattery", "UPS", ...
    std::optional<long> currentCapacity;  // percent
    std::optional<bool> isCharging;
};

// A snapshot of all power sources.
struct PowerSnapshot {
    std::optional<std::string> providingType;  // "AC Power" on mains, "Battery Power", ...
    // The sources in order; absent when there is no list. An absent entry has no description.
    std::optional<std::vector<std::optional<PowerSourceDescription>>> sources;
};

class PowerSource {
  public:
    virtual ~PowerSource() = default;
    // Absent when there is no power-source information at all.
    virtual std::optional<PowerSnapshot> snapshot() = 0;
    // onChange runs on the main thread whenever any power-source information changes; null
    // when notifications cannot be had.
    virtual std::unique_ptr<Subscription> observe(std::function<void()> onChange) = 0;
};

}  // namespace roduvera

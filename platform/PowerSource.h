#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Subscription.h"

namespace roduvera {

// What one power source is.
enum class PowerSourceType {
    internalBattery,  // a battery that powers the machine itself
    ups,
    other,  // a device's battery, line power, anything else the system names
};

// Where the machine draws its power from.
enum class ProvidingType {
    ac,       // mains, or any supply that powers the machine (a charger, a UPS on the line)
    battery,  // its own battery
};

// One power source's description; a field is absent when missing or unreadable.
struct PowerSourceDescription {
    std::optional<PowerSourceType> type;
    std::optional<long> currentCapacity;  // percent
    std::optional<bool> isCharging;
};

// A snapshot of all power sources.
struct PowerSnapshot {
    std::optional<ProvidingType> providingType;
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

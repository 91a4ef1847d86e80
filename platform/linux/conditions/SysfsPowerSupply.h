#pragma once

#include <optional>
#include <string>

#include "PowerSource.h"

namespace roduvera {

// The power sources as the kernel's power_supply class lists them, for machines without
// UPower: a Mains supply that is online means AC power; a system battery is the internal
// battery with its capacity and charging status. Absent when the class cannot be listed.
std::optional<PowerSnapshot> readSysfsPowerSupply(const std::string& sysfsRoot);

bool samePowerSnapshot(const std::optional<PowerSnapshot>& a,
                       const std::optional<PowerSnapshot>& b);

}  // namespace roduvera

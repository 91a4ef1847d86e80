#pragma once

#include <optional>
#include <string>

#include "PowerSource.h"

namespace roduvera {

// The power sources as the kernel's power_supply class lists them, for machines without
// UPower. The machine's batteries (scope System or none, present) make one internal battery
// whose charge is their sum weighted by energy, as the desktop shows it; peripherals are left
// out. Any online supply that powers the system (Mains, UPS, USB not of scope Device) means AC
// power. Absent when the class cannot be listed.
std::optional<PowerSnapshot> readSysfsPowerSupply(const std::string& sysfsRoot);

bool samePowerSnapshot(const std::optional<PowerSnapshot>& a,
                       const std::optional<PowerSnapshot>& b);

}  // namespace roduvera

/*
 * Names the stored settings and declares their typed readers, which all work on the DefaultsStore
 * the caller passes in. The readers add no fallback of their own: defaults come from
 * registerDefaults, so it belongs before the first read.
 */
#pragma once

#include <string>

#include "DefaultsStore.h"

namespace roduvera::Settings {

namespace Key {
inline const std::string screenOffOnLidClose = "screenOffOnLidClose";
inline const std::string allowOnBattery = "allowOnBattery";
inline const std::string batteryFloorPercent = "batteryFloorPercent";
inline const std::string keepAwakeLidOpen = "keepAwakeLidOpen";
inline const std::string keepScreenOnLidOpen = "keepScreenOnLidOpen";
}  // namespace Key

void registerDefaults(DefaultsStore& defaults);

bool screenOffOnLidClose(DefaultsStore& defaults);
bool allowOnBattery(DefaultsStore& defaults);
int batteryFloorPercent(DefaultsStore& defaults);
bool keepAwakeLidOpen(DefaultsStore& defaults);
bool keepScreenOnLidOpen(DefaultsStore& defaults);

}  // namespace roduvera::Settings

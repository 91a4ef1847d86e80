#pragma once

#include "MemoryDefaults.h"
#include "Settings.h"

namespace roduvera::testing {

// The five preferences' registered defaults, as the launch sequence registers them.
inline void registerSettingsDefaults(MemoryDefaults& defaults) {
    defaults.registerDefaults({
        {Settings::Key::screenOffOnLidClose, true},
        {Settings::Key::allowOnBattery, false},
        {Settings::Key::batteryFloorPercent, 20LL},
        {Settings::Key::keepAwakeLidOpen, true},
        {Settings::Key::keepScreenOnLidOpen, false},
    });
}

}  // namespace roduvera::testing

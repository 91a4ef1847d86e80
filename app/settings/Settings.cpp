#include "Settings.h"

#include <algorithm>
#include <limits>

namespace roduvera::Settings {

void registerDefaults(DefaultsStore& defaults) {
    defaults.registerDefaults({
        {Key::screenOffOnLidClose, true},
        {Key::allowOnBattery, false},
        {Key::batteryFloorPercent, 20LL},
        {Key::keepAwakeLidOpen, true},
        {Key::keepScreenOnLidOpen, false},
    });
}

bool screenOffOnLidClose(DefaultsStore& defaults) {
    return defaults.boolForKey(Key::screenOffOnLidClose);
}

bool allowOnBattery(DefaultsStore& defaults) {
    return defaults.boolForKey(Key::allowOnBattery);
}

int batteryFloorPercent(DefaultsStore& defaults) {
    // Returned as stored; only a value beyond the range of int is held at its end instead of
    // wrapping round to a floor of the opposite sign.
    const long long stored = defaults.integerForKey(Key::batteryFloorPercent);
    return static_cast<int>(std::clamp<long long>(stored, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

bool keepAwakeLidOpen(DefaultsStore& defaults) {
    return defaults.boolForKey(Key::keepAwakeLidOpen);
}

bool keepScreenOnLidOpen(DefaultsStore& defaults) {
    return defaults.boolForKey(Key::keepScreenOnLidOpen);
}

}  // namespace roduvera::Settings

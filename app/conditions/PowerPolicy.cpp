/*
 * Turns a reading of the power source and two settings, the battery permission and the percentage
 * floor, into a verdict on keep-awake. readPowerState reduces a snapshot to a PowerState, and
 * armingAllowed and disarmReason put it through the same two tests, permission first. Nothing is
 * cached: each evaluation takes a new snapshot and reads the settings again. While monitoring
 * runs, a source notification goes through reevaluate to onViolation.
 */
#include "PowerPolicy.h"

#include <string>

#include "Settings.h"

namespace roduvera {

PowerState readPowerState(PowerSource& source) {
    const std::optional<PowerSnapshot> snapshot = source.snapshot();
    if (!snapshot) {
        return PowerState{.isOnAC = true, .percent = -1, .charging = false};
    }
    // A snapshot without a readable providing type counts as mains, like no information at
    // all: the battery rules then cannot refuse or trip on a guess.
    const bool isOnAC = !snapshot->providingType || *snapshot->providingType == ProvidingType::ac;
    if (!snapshot->sources) {
        return PowerState{.isOnAC = isOnAC, .percent = -1, .charging = false};
    }
    // The first internal battery in the list supplies the figures and ends the loop; entries with
    // no description or no type are passed over.
    for (const auto& description : *snapshot->sources) {
        if (!description || !description->type ||
            *description->type != PowerSourceType::internalBattery) {
            continue;
        }
        // A missing capacity becomes -1, which both rules read as unknown, while a reported 0
        // stays a real reading.
        const int percent =
            description->currentCapacity ? static_cast<int>(*description->currentCapacity) : -1;
        const bool charging = description->isCharging.value_or(false);
        return PowerState{.isOnAC = isOnAC, .percent = percent, .charging = charging};
    }
    return PowerState{.isOnAC = isOnAC, .percent = -1, .charging = false};
}

PowerPolicy::PowerPolicy(PowerSource& source, DefaultsStore& defaults)
    : source_(source), defaults_(defaults) {}

std::pair<bool, std::optional<std::string>> PowerPolicy::armingAllowed(PowerSource& source,
                                                                       DefaultsStore& defaults) {
    const PowerState state = readPowerState(source);
    const bool allowOnBattery = Settings::allowOnBattery(defaults);
    const int floor = Settings::batteryFloorPercent(defaults);
    if (!allowOnBattery && !state.isOnAC) {
        return {false,
                "Your laptop is on battery. Plug it in, or turn on \u201CKeep going on battery "
                "power\u201D in Settings."};
    }
    // With a floor of 20, a reading of 20 passes, 19 is refused and -1 passes. Being on mains does
    // not exempt a low battery, and the charging flag is not consulted.
    if (state.percent < 0 || state.percent >= floor) {
        return {true, std::nullopt};
    }
    return {false,
            "Battery is below " + std::to_string(floor) + "%. Charge up a bit, then try again."};
}

std::optional<std::string> PowerPolicy::disarmReason(bool onAC, int percent, bool allowOnBattery,
                                                     int floor) {
    if (!allowOnBattery && !onAC) {
        // The reasons here are clauses, not full sentences like armingAllowed's messages, and
        // reach onViolation unchanged.
        return "it was unplugged from power";
    }
    if (percent < 0 || percent >= floor) {
        return std::nullopt;
    }
    return "the battery reached your " + std::to_string(floor) + "% limit";
}

std::optional<std::string> PowerPolicy::disarmReason(PowerSource& source, DefaultsStore& defaults) {
    const PowerState state = readPowerState(source);
    return disarmReason(state.isOnAC, state.percent, Settings::allowOnBattery(defaults),
                        Settings::batteryFloorPercent(defaults));
}

void PowerPolicy::startMonitoring() {
    // A second start keeps the existing subscription.
    if (runLoopSource_) {
        return;
    }
    // The policy outlives its monitoring (stopMonitoring runs on every disarm path and the
    // subscription ends with the policy), so the hook may refer to it directly.
    runLoopSource_ = source_.observe([this] { reevaluate(); });
}

void PowerPolicy::reevaluate() {
    const std::optional<std::string> reason = disarmReason(source_, defaults_);
    if (!reason || reason->empty()) {
        return;
    }
    if (onViolation) {
        onViolation(*reason);
    }
}

// onViolation stays set, so a direct call to reevaluate can still report afterwards.
void PowerPolicy::stopMonitoring() {
    runLoopSource_.reset();
}

}  // namespace roduvera

#include "SysfsPowerSupply.h"

#include <filesystem>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

namespace fs = std::filesystem;

PowerSourceDescription describeSupply(const fs::path& dir, const std::string& kind) {
    PowerSourceDescription d;
    if (kind == "Battery") {
        // Batteries of attached devices (mice, headsets) have the scope "Device".
        const bool system = sysfs::readTrimmed(dir / "scope").value_or("System") != "Device";
        d.type = system ? "InternalBattery" : "Battery";
        // An empty battery bay reports no charge, not a charge of zero.
        if (sysfs::readTrimmed(dir / "present").value_or("1") != "0") {
            if (auto capacity = sysfs::readLong(dir / "capacity")) {
                d.currentCapacity = *capacity;
            }
        }
        if (auto status = sysfs::readTrimmed(dir / "status")) {
            d.isCharging = *status == "Charging";
        }
    } else if (kind == "Mains") {
        d.type = "Line Power";
    } else {
        d.type = kind;
    }
    return d;
}

}  // namespace

std::optional<PowerSnapshot> readSysfsPowerSupply(const std::string& sysfsRoot) {
    const fs::path cls = fs::path(sysfsRoot) / "class" / "power_supply";
    const auto names = sysfs::listNames(cls);
    if (!names) {
        return std::nullopt;
    }
    PowerSnapshot snapshot;
    snapshot.sources.emplace();
    bool anyMains = false;
    bool mainsOnline = false;
    bool batteryDischarging = false;
    for (const std::string& name : *names) {
        const fs::path dir = cls / name;
        const std::optional<std::string> kind = sysfs::readTrimmed(dir / "type");
        if (!kind || kind->empty()) {
            snapshot.sources->push_back(std::nullopt);
            continue;
        }
        PowerSourceDescription d = describeSupply(dir, *kind);
        if (*kind == "Mains") {
            anyMains = true;
            mainsOnline = mainsOnline || sysfs::readLong(dir / "online").value_or(0) == 1;
        } else if (d.type == "InternalBattery") {
            batteryDischarging = batteryDischarging ||
                                 sysfs::readTrimmed(dir / "status").value_or("") == "Discharging";
        }
        snapshot.sources->push_back(std::move(d));
    }
    // With a mains supply listed, what the machine draws from is whether it is online; without
    // one, only a battery that says it is discharging means running on battery.
    const bool onBattery = anyMains ? !mainsOnline : batteryDischarging;
    snapshot.providingType = onBattery ? "Battery Power" : "AC Power";
    return snapshot;
}

namespace {
bool sameDescription(const std::optional<PowerSourceDescription>& a,
                     const std::optional<PowerSourceDescription>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || (a->type == b->type && a->currentCapacity == b->currentCapacity &&
                  a->isCharging == b->isCharging);
}
}  // namespace

bool samePowerSnapshot(const std::optional<PowerSnapshot>& a,
                       const std::optional<PowerSnapshot>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    if (!a) {
        return true;
    }
    if (a->providingType != b->providingType || a->sources.has_value() != b->sources.has_value()) {
        return false;
    }
    if (!a->sources) {
        return true;
    }
    return std::equal(a->sources->begin(), a->sources->end(), b->sources->begin(),
                      b->sources->end(), sameDescription);
}

}  // namespace roduvera

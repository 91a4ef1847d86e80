#include "SysfsPowerSupply.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

namespace fs = std::filesystem;

// Supplies that power the machine itself; a USB port's scope says whether it feeds the system
// (a USB-C charger) or a device hanging off it.
bool powersSystem(const std::string& kind, const std::string& scope) {
    if (kind == "Mains" || kind == "UPS") {
        return true;
    }
    return kind == "USB" && scope != "Device";
}

// One system battery's share of the combined charge.
struct Pack {
    double fraction = 0;                 // 0..1
    std::optional<double> capacityFull;  // energy (or charge) when full, the weight
};

std::optional<Pack> readPack(const fs::path& dir) {
    for (const char* unit : {"energy", "charge"}) {
        const auto now = sysfs::readLong(dir / (std::string(unit) + "_now"));
        const auto full = sysfs::readLong(dir / (std::string(unit) + "_full"));
        if (now && full && *full > 0 && *now >= 0) {
            return Pack{.fraction = std::min(1.0, static_cast<double>(*now) / *full),
                        .capacityFull = static_cast<double>(*full)};
        }
    }
    if (auto capacity = sysfs::readLong(dir / "capacity"); capacity && *capacity >= 0) {
        return Pack{.fraction = std::min(100L, *capacity) / 100.0, .capacityFull = std::nullopt};
    }
    return std::nullopt;
}

// The charge of all packs together, weighted by what each holds when full; equal weights when
// a pack does not say. Absent without any readable pack.
std::optional<long> combinedPercent(const std::vector<Pack>& packs) {
    if (packs.empty()) {
        return std::nullopt;
    }
    const bool weighted =
        std::all_of(packs.begin(), packs.end(), [](const Pack& p) { return p.capacityFull; });
    double held = 0;
    double total = 0;
    for (const Pack& p : packs) {
        const double weight = weighted ? *p.capacityFull : 1.0;
        held += p.fraction * weight;
        total += weight;
    }
    return std::lround(100.0 * held / total);
}

}  // namespace

std::optional<PowerSnapshot> readSysfsPowerSupply(const std::string& sysfsRoot) {
    const fs::path cls = fs::path(sysfsRoot) / "class" / "power_supply";
    const auto names = sysfs::listNames(cls);
    if (!names) {
        return std::nullopt;
    }
    bool anySupply = false;
    bool supplyOnline = false;
    bool batteryPresent = false;
    bool discharging = false;
    bool charging = false;
    std::vector<Pack> packs;
    for (const std::string& name : *names) {
        const fs::path dir = cls / name;
        const std::string kind = sysfs::readTrimmed(dir / "type").value_or("");
        const std::string scope = sysfs::readTrimmed(dir / "scope").value_or("");
        if (kind == "Battery") {
            // Batteries of attached devices (mice, headsets) are not the machine's; an empty
            // bay holds no charge at all.
            if (scope == "Device" || sysfs::readTrimmed(dir / "present").value_or("1") == "0") {
                continue;
            }
            batteryPresent = true;
            const std::string status = sysfs::readTrimmed(dir / "status").value_or("");
            discharging = discharging || status == "Discharging";
            charging = charging || status == "Charging";
            if (auto pack = readPack(dir)) {
                packs.push_back(*pack);
            }
        } else if (powersSystem(kind, scope)) {
            anySupply = true;
            supplyOnline = supplyOnline || sysfs::readLong(dir / "online").value_or(0) == 1;
        }
    }
    PowerSnapshot snapshot;
    snapshot.sources.emplace();
    if (batteryPresent) {
        snapshot.sources->push_back(
            PowerSourceDescription{.type = PowerSourceType::internalBattery,
                                   .currentCapacity = combinedPercent(packs),
                                   .isCharging = charging});
    }
    // The machine runs on battery only with a battery to run on: when no supply that powers
    // it is online, or, with none listed at all, when a battery says it is discharging.
    const bool onBattery = batteryPresent && (anySupply ? !supplyOnline : discharging);
    snapshot.providingType = onBattery ? ProvidingType::battery : ProvidingType::ac;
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

#include "SysfsThermalSource.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

namespace fs = std::filesystem;

constexpr long kNearPassiveMilliC = 10000;

int zoneLevel(const fs::path& zone) {
    const std::optional<long> temp = sysfs::readLong(zone / "temp");
    if (!temp) {
        return 0;
    }
    // The lowest trip of each kind is the one reached first.
    std::optional<long> critical;
    std::optional<long> passive;
    const auto names = sysfs::listNames(zone, "trip_point_");
    if (!names) {
        return 0;
    }
    for (const std::string& name : *names) {
        constexpr std::string_view kTypeSuffix = "_type";
        if (!name.ends_with(kTypeSuffix)) {
            continue;
        }
        const std::string stem = name.substr(0, name.size() - kTypeSuffix.size());
        const std::optional<std::string> type = sysfs::readTrimmed(zone / name);
        const std::optional<long> tripTemp = sysfs::readLong(zone / (stem + "_temp"));
        // Disabled or unset trips read as zero or below.
        if (!type || !tripTemp || *tripTemp <= 0) {
            continue;
        }
        if (*type == "critical" || *type == "hot") {
            critical = std::min(critical.value_or(std::numeric_limits<long>::max()), *tripTemp);
        } else if (*type == "passive") {
            passive = std::min(passive.value_or(std::numeric_limits<long>::max()), *tripTemp);
        }
    }
    if (critical && *temp >= *critical) {
        return 3;
    }
    if (passive && *temp >= *passive) {
        return 2;
    }
    if (passive && *temp >= *passive - kNearPassiveMilliC) {
        return 1;
    }
    return 0;
}

}  // namespace

int readThermalLevel(const std::string& sysfsRoot) {
    const fs::path thermal = fs::path(sysfsRoot) / "class" / "thermal";
    const auto zones = sysfs::listNames(thermal, "thermal_zone");
    if (!zones) {
        return 0;
    }
    int level = 0;
    for (const std::string& zone : *zones) {
        level = std::max(level, zoneLevel(thermal / zone));
    }
    return level;
}

SysfsThermalSource::SysfsThermalSource(std::string sysfsRoot, MainQueue& queue,
                                       std::chrono::milliseconds interval)
    : root_(std::move(sysfsRoot)), queue_(queue), interval_(interval) {}

int SysfsThermalSource::state() {
    return readThermalLevel(root_);
}

std::unique_ptr<Subscription> SysfsThermalSource::observe(std::function<void()> onChange) {
    // The tick keeps its own copy of the root and the last level, so it needs nothing of the
    // source; it ends with the returned handle.
    return queue_.every(interval_, [root = root_, last = readThermalLevel(root_),
                                    onChange = std::move(onChange)]() mutable {
        const int level = readThermalLevel(root);
        if (level == last) {
            return;
        }
        last = level;
        if (onChange) {
            onChange();
        }
    });
}

}  // namespace roduvera

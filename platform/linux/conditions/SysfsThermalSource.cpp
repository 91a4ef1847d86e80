#include "SysfsThermalSource.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

namespace fs = std::filesystem;

// One temperature worth watching, with the readings (millidegrees Celsius) from which it counts
// as serious (2) and as critical (3). At least one of the two is set.
struct WatchedTemperature {
    fs::path input;
    std::optional<long> serious;
    std::optional<long> critical;

    // 3 or 2 once the reading reaches that limit, 1 within a few degrees below the lower of the
    // two, else 0.
    int levelAt(long milliC) const;
};

// What a machine's sysfs offers for telling how hot it runs.
struct ThermalSensors {
    // Thermal zones with live trips (critical or hot: 3, passive: 2) and hwmon temperatures with
    // limits (near crit: 3, over max: 2), plus known limits of sensors that publish none.
    std::vector<WatchedTemperature> temperatures;
    // Intel's per-package throttle counters; a rise between two samples means the hardware is
    // throttling for heat now.
    std::vector<fs::path> throttleCounters;

    bool empty() const { return temperatures.empty() && throttleCounters.empty(); }
    // Looks through sysfsRoot once; unreadable parts are left out.
    static ThermalSensors discover(const fs::path& sysfsRoot);
};

// How far below its lower limit a reading counts as warm (1).
constexpr long kWarmMarginMilliC = 5000;
// How far a reading must fall below a limit before the level it raised is left.
constexpr long kHysteresisMilliC = 3000;
// An hwmon crit is where the hardware shuts down; this close to it counts as critical.
constexpr long kNearCritMilliC = 2000;
// Limits outside this range are placeholders (nvme's 65261.85 °C, -273.15 °C), not limits.
constexpr long kLowestLimitMilliC = 1;
constexpr long kHighestLimitMilliC = 200000;
// Samples without a rise of the throttle counters before their level 2 is left.
constexpr int kQuietSamples = 2;
// AMD's mobile parts throttle at a Tctl of about 95 °C; k10temp publishes no limit for it.
constexpr long kK10tempTctlThrottleMilliC = 95000;

constexpr std::string_view kNothingToWatch =
    "[roduvera] thermal: no temperature sensor with limits and no throttle counter found — "
    "the heat guard cannot see how warm this machine runs";

std::optional<long> readLimit(const fs::path& path) {
    const std::optional<long> value = sysfs::readLong(path);
    if (!value || *value < kLowestLimitMilliC || *value > kHighestLimitMilliC) {
        return std::nullopt;
    }
    return value;
}

std::optional<long> lower(std::optional<long> a, std::optional<long> b) {
    if (!a || !b) {
        return a ? a : b;
    }
    return std::min(*a, *b);
}

bool isNumbered(const std::string& name, std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

// A zone's live trips; x86_pkg_temp trips are notification thresholds anyone may set, and
// disabled trips read 0 or -274000, so neither is a limit.
std::optional<WatchedTemperature> watchZone(const fs::path& zone, const std::string& type) {
    if (type == "x86_pkg_temp" || sysfs::readTrimmed(zone / "mode") == "disabled") {
        return std::nullopt;
    }
    const auto names = sysfs::listNames(zone, "trip_point_");
    if (!names) {
        return std::nullopt;
    }
    WatchedTemperature watched{zone / "temp", std::nullopt, std::nullopt};
    constexpr std::string_view kTypeSuffix = "_type";
    for (const std::string& name : *names) {
        if (!name.ends_with(kTypeSuffix)) {
            continue;
        }
        const std::string stem = name.substr(0, name.size() - kTypeSuffix.size());
        const std::optional<std::string> tripType = sysfs::readTrimmed(zone / name);
        const std::optional<long> tripTemp = readLimit(zone / (stem + "_temp"));
        if (!tripType || !tripTemp) {
            continue;
        }
        if (*tripType == "critical" || *tripType == "hot") {
            watched.critical = lower(watched.critical, tripTemp);
        } else if (*tripType == "passive") {
            watched.serious = lower(watched.serious, tripTemp);
        }
    }
    if (!watched.serious && !watched.critical) {
        return std::nullopt;
    }
    return watched;
}

void watchHwmonChip(const fs::path& chip, const std::string& name,
                    std::vector<WatchedTemperature>& out) {
    const auto files = sysfs::listNames(chip, "temp");
    if (!files) {
        return;
    }
    constexpr std::string_view kInputSuffix = "_input";
    std::map<std::string, std::string> labels;  // stem -> label
    for (const std::string& file : *files) {
        if (file.ends_with(kInputSuffix)) {
            const std::string stem = file.substr(0, file.size() - kInputSuffix.size());
            labels[stem] = sysfs::readTrimmed(chip / (stem + "_label")).value_or("");
        }
    }
    // coretemp's package temperature is the hottest of its cores; each read of a core costs a
    // call on that core, so only the package is read where there is one.
    const bool hasPackage = std::any_of(labels.begin(), labels.end(), [](const auto& entry) {
        return entry.second.starts_with("Package id");
    });
    for (const auto& [stem, label] : labels) {
        if (name == "coretemp" && hasPackage && !label.starts_with("Package id")) {
            continue;
        }
        WatchedTemperature watched{chip / (stem + "_input"), readLimit(chip / (stem + "_max")),
                                   std::nullopt};
        if (const std::optional<long> crit = readLimit(chip / (stem + "_crit"))) {
            watched.critical = *crit - kNearCritMilliC;
        }
        if (!watched.serious && !watched.critical && name == "k10temp" && label == "Tctl") {
            watched.serious = kK10tempTctlThrottleMilliC;
        }
        if (watched.serious || watched.critical) {
            out.push_back(std::move(watched));
        }
    }
}

// One CPU of each package: the package counters of all its CPUs move together.
std::vector<fs::path> findThrottleCounters(const fs::path& cpus) {
    std::vector<fs::path> counters;
    const auto names = sysfs::listNames(cpus, "cpu");
    if (!names) {
        return counters;
    }
    std::set<long> packages;
    for (const std::string& name : *names) {
        if (!isNumbered(name, "cpu")) {
            continue;
        }
        const fs::path dir = cpus / name / "thermal_throttle";
        std::vector<fs::path> found;
        for (const char* file : {"package_throttle_count", "core_throttle_count"}) {
            std::error_code ec;
            if (fs::exists(dir / file, ec)) {
                found.push_back(dir / file);
            }
        }
        const long package =
            sysfs::readLong(cpus / name / "topology" / "physical_package_id").value_or(0);
        if (found.empty() || !packages.insert(package).second) {
            continue;
        }
        counters.insert(counters.end(), found.begin(), found.end());
    }
    return counters;
}

// The name the kernel gives a thermal zone's hwmon chip: its type with dashes made underscores.
std::string hwmonName(std::string zoneType) {
    std::replace(zoneType.begin(), zoneType.end(), '-', '_');
    return zoneType;
}

int WatchedTemperature::levelAt(long milliC) const {
    if (critical && milliC >= *critical) {
        return 3;
    }
    if (serious && milliC >= *serious) {
        return 2;
    }
    if (milliC >= *lower(serious, critical) - kWarmMarginMilliC) {
        return 1;
    }
    return 0;
}

ThermalSensors ThermalSensors::discover(const fs::path& sysfsRoot) {
    ThermalSensors found;
    const fs::path thermal = sysfsRoot / "class" / "thermal";
    std::set<std::string> zoneTypes;
    for (const std::string& name :
         sysfs::listNames(thermal, "thermal_zone").value_or(std::vector<std::string>{})) {
        const std::string type = sysfs::readTrimmed(thermal / name / "type").value_or("");
        zoneTypes.insert(hwmonName(type));
        if (auto watched = watchZone(thermal / name, type)) {
            found.temperatures.push_back(std::move(*watched));
        }
    }
    const fs::path hwmon = sysfsRoot / "class" / "hwmon";
    for (const std::string& name :
         sysfs::listNames(hwmon, "hwmon").value_or(std::vector<std::string>{})) {
        const std::string chip = sysfs::readTrimmed(hwmon / name / "name").value_or("");
        // A thermal zone shows itself again as an hwmon chip named after its type; its hwmon
        // crit is the zone's critical trip, which the zone already stands for.
        if (!zoneTypes.contains(chip)) {
            watchHwmonChip(hwmon / name, chip, found.temperatures);
        }
    }
    found.throttleCounters = findThrottleCounters(sysfsRoot / "devices" / "system" / "cpu");
    return found;
}

}  // namespace

class SysfsThermalSource::Sampler {
  public:
    Sampler(fs::path root, Log& log) : root_(std::move(root)), log_(log) {}

    int level() {
        if (!sampled_) {
            sample();
        }
        return level_;
    }

    // Takes one sample; true when the level changed.
    bool sample() {
        sampled_ = true;
        rediscoverOnChange();
        int up = 0;    // the level the readings reach
        int down = 0;  // the level they still hold, hysteresis included
        bool anyRead = false;
        for (const WatchedTemperature& t : sensors_.temperatures) {
            std::optional<long> reading = sysfs::readLong(t.input);
            if (reading) {
                lastReadings_[t.input] = *reading;
            } else if (const auto last = lastReadings_.find(t.input); last != lastReadings_.end()) {
                reading = last->second;
            } else {
                continue;
            }
            anyRead = true;
            up = std::max(up, t.levelAt(*reading));
            down = std::max(down, t.levelAt(*reading + kHysteresisMilliC));
        }
        if (const std::optional<long> count = throttleCount()) {
            anyRead = true;
            if (lastThrottleCount_ && *count > *lastThrottleCount_) {
                quietSamples_ = 0;
                up = std::max(up, 2);
            } else {
                quietSamples_ = std::min(quietSamples_ + 1, kQuietSamples);
            }
            lastThrottleCount_ = count;
        }
        if (quietSamples_ < kQuietSamples) {
            down = std::max(down, 2);
        }
        if (!anyRead) {
            return false;
        }
        const int next = up > level_ ? up : std::min(level_, down);
        const bool changed = next != level_;
        level_ = next;
        return changed;
    }

  private:
    using Listing = std::optional<std::vector<std::string>>;

    void rediscoverOnChange() {
        Listing zones = sysfs::listNames(root_ / "class" / "thermal");
        Listing chips = sysfs::listNames(root_ / "class" / "hwmon");
        if (discovered_ && zones == zones_ && chips == chips_) {
            return;
        }
        zones_ = std::move(zones);
        chips_ = std::move(chips);
        ThermalSensors sensors = ThermalSensors::discover(root_);
        if (!discovered_ && sensors.empty()) {
            log_.line(std::string(kNothingToWatch));
        }
        if (sensors.throttleCounters != sensors_.throttleCounters) {
            lastThrottleCount_.reset();
        }
        sensors_ = std::move(sensors);
        std::erase_if(lastReadings_, [this](const auto& entry) {
            return std::none_of(
                sensors_.temperatures.begin(), sensors_.temperatures.end(),
                [&entry](const WatchedTemperature& t) { return t.input == entry.first; });
        });
        discovered_ = true;
    }

    // The sum of all counters; absent when there are none or one cannot be read.
    std::optional<long> throttleCount() const {
        if (sensors_.throttleCounters.empty()) {
            return std::nullopt;
        }
        long sum = 0;
        for (const fs::path& counter : sensors_.throttleCounters) {
            const std::optional<long> count = sysfs::readLong(counter);
            if (!count) {
                return std::nullopt;
            }
            sum += *count;
        }
        return sum;
    }

    const fs::path root_;
    Log& log_;
    bool discovered_ = false;
    bool sampled_ = false;
    Listing zones_;
    Listing chips_;
    ThermalSensors sensors_;
    std::map<fs::path, long> lastReadings_;
    std::optional<long> lastThrottleCount_;
    int quietSamples_ = kQuietSamples;
    int level_ = 0;
};

SysfsThermalSource::SysfsThermalSource(std::string sysfsRoot, MainQueue& queue, Log& log,
                                       std::chrono::milliseconds interval)
    : sampler_(std::make_shared<Sampler>(fs::path(std::move(sysfsRoot)), log)),
      queue_(queue),
      interval_(interval) {}

SysfsThermalSource::~SysfsThermalSource() = default;

int SysfsThermalSource::state() {
    return sampler_->level();
}

std::unique_ptr<Subscription> SysfsThermalSource::observe(std::function<void()> onChange) {
    sampler_->level();  // the first look, so the first tick compares against it
    // One timer tick per sample and nothing else; the tick shares the sampler and ends with the
    // returned handle.
    return queue_.every(interval_, [sampler = sampler_, onChange = std::move(onChange)] {
        if (sampler->sample() && onChange) {
            onChange();
        }
    });
}

}  // namespace roduvera

#include "SysfsThermalSensors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "SysfsFiles.h"

namespace roduvera::thermal {

namespace {

namespace fs = std::filesystem;

// Where a sensor of the case counts as plainly hot when it publishes no passive trip below.
// A skin sensor is the case's surface: the kernel's own laptop boards put their skin sensors'
// first passive trip at 55 °C and their critical trip at 68 to 73 °C
// (arch/arm64/boot/dts/qcom/sc8280xp-lenovo-thinkpad-x13s.dts, sc7180-trogdor-*.dtsi).
constexpr long kSkinHotMilliC = 55000;
// A zone on the board inside the case runs hotter than the skin and far below the processor:
// under a long build on a desk such zones read in the sixties, in a bag in the eighties and
// nineties. From 75 °C the case around it is past what those boards call critical at the skin.
constexpr long kBoardHotMilliC = 75000;
// A battery without a limit of its own (power_supply temp_max, the highest temperature its
// driver lets it charge at): 50 °C, the top of the operating range in the kernel's battery
// binding (Documentation/devicetree/bindings/power/supply/battery.yaml); AB8500's defaults stop
// charging at 48 °C (drivers/power/supply/ab8500_bmdata.c).
constexpr long kBatteryHotMilliC = 50000;
// AMD's Zen parts throttle at a die temperature of 95 °C, which k10temp does not publish.
constexpr long kZenThrottleMilliC = 95000;
// Every read of an nvme drive's temperature is a Get Log Page (SMART) admin command to the drive
// (drivers/nvme/host/hwmon.c); a drive warms over minutes, so one read in 30 s is enough.
constexpr long kDriveReadIntervalMs = 30000;
// A device that suspends itself when idle (power/control "auto") suspends only once it has been
// idle for its autosuspend delay, and a read marks it busy again (amdgpu's temperature read takes
// a runtime-PM reference and puts it back with autosuspend, amdgpu_pm.c): reading it at an
// interval shorter than that delay would keep it awake for good. So such a device is read at
// most every twice its delay (drivetemp.rst gives the same advice for spin-down timers), and at
// least 15 s apart: amdgpu's delay is 5 s, the sampling interval.
constexpr long kSleepingDeviceReadIntervalMs = 15000;
// Limits outside this range are placeholders (nvme's 65261.85 °C, -273.15 °C), not limits.
constexpr long kLowestLimitMilliC = 1;
constexpr long kHighestLimitMilliC = 200000;

std::optional<long> limit(std::optional<long> milliC) {
    if (!milliC || *milliC < kLowestLimitMilliC || *milliC > kHighestLimitMilliC) {
        return std::nullopt;
    }
    return milliC;
}

std::optional<long> readLimit(const fs::path& path, long milliCPerUnit = 1) {
    const std::optional<long> value = sysfs::readLong(path);
    return value ? limit(*value * milliCPerUnit) : std::nullopt;
}

std::optional<long> lower(std::optional<long> a, std::optional<long> b) {
    if (!a || !b) {
        return a ? a : b;
    }
    return std::min(*a, *b);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

bool isNumbered(const std::string& name, std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

// An ACPI device's own name, as Intel's platform thermal drivers (int340x) name their zones:
// four capitals or digits (SEN1, TSKN, TAMB, TCPU, B0D4).
bool isAcpiName(const std::string& type) {
    return type.size() == 4 && std::all_of(type.begin(), type.end(), [](unsigned char c) {
               return std::isupper(c) || std::isdigit(c);
           });
}

bool isProcessorName(const std::string& lowerName) {
    return contains(lowerName, "cpu") || contains(lowerName, "gpu") || contains(lowerName, "soc") ||
           lowerName == "b0d4" || lowerName == "b0db";
}

// The role a zone's type gives it, and where a chassis zone counts as plainly hot.
Role zoneRole(const std::string& type, long& chassisHot) {
    const std::string name = lowered(type);
    if (isProcessorName(name)) {
        return Role::processor;
    }
    if (contains(name, "skin")) {
        chassisHot = kSkinHotMilliC;
        return Role::chassis;
    }
    if (contains(name, "bat")) {
        chassisHot = kBatteryHotMilliC;
        return Role::chassis;
    }
    if (name == "acpitz" || isAcpiName(type)) {
        chassisHot = kBoardHotMilliC;
        return Role::chassis;
    }
    return Role::component;
}

Chip zoneChip(Chip chip) {
    const std::string type = sysfs::readTrimmed(chip.dir / "type").value_or("");
    chip.name = type;
    // x86_pkg_temp's trips are notification thresholds that anyone may set, not throttle
    // points; a zone switched off is no one's concern.
    if (type == "x86_pkg_temp" || sysfs::readTrimmed(chip.dir / "mode") == "disabled") {
        return chip;
    }
    std::optional<long> passive;
    std::optional<long> critical;
    constexpr std::string_view kTypeSuffix = "_type";
    for (const std::string& file :
         sysfs::listNames(chip.dir, "trip_point_").value_or(std::vector<std::string>{})) {
        if (!file.ends_with(kTypeSuffix)) {
            continue;
        }
        const std::string stem = file.substr(0, file.size() - kTypeSuffix.size());
        const std::optional<std::string> tripType = sysfs::readTrimmed(chip.dir / file);
        // Disabled trips read 0 or -274000.
        const std::optional<long> tripTemp = readLimit(chip.dir / (stem + "_temp"));
        if (!tripType || !tripTemp) {
            continue;
        }
        // critical: the kernel powers the machine off; hot: it asks for a sleep to disk.
        if (*tripType == "critical" || *tripType == "hot") {
            critical = lower(critical, tripTemp);
        } else if (*tripType == "passive") {
            passive = lower(passive, tripTemp);
        }
    }
    long chassisHot = 0;
    Sensor sensor;
    sensor.role = zoneRole(type, chassisHot);
    sensor.input = chip.dir / "temp";
    sensor.hot = sensor.role == Role::chassis ? lower(passive, chassisHot) : passive;
    sensor.critical = critical;
    if (sensor.hot || sensor.critical) {
        chip.sensors.push_back(std::move(sensor));
    }
    return chip;
}

bool isProcessorChip(const std::string& name) {
    return name == "coretemp" || name == "k10temp" || name == "amdgpu" || name == "radeon" ||
           name == "nouveau";
}

// The temperature channels of a chip (temp1, temp2, …) with their labels.
std::map<std::string, std::string> channels(const fs::path& dir) {
    std::map<std::string, std::string> labels;
    constexpr std::string_view kInputSuffix = "_input";
    for (const std::string& file :
         sysfs::listNames(dir, "temp").value_or(std::vector<std::string>{})) {
        if (file.ends_with(kInputSuffix)) {
            const std::string stem = file.substr(0, file.size() - kInputSuffix.size());
            labels[stem] = sysfs::readTrimmed(dir / (stem + "_label")).value_or("");
        }
    }
    return labels;
}

// Channels of coretemp, k10temp and nvme that need no reading of their own: coretemp's package
// is the hottest of its cores and each core's read costs a call on that core; k10temp's Tdie
// is the die where Tctl carries an offset (some desktop parts add 10 to 27 °C, k10temp.c's
// tctl_offset_table); nvme's Composite is what the drive's limits apply to.
std::map<std::string, std::string> channelsWorthReading(const std::string& name,
                                                        std::map<std::string, std::string> all) {
    const auto labelled = [&all](const auto& wanted) {
        std::map<std::string, std::string> kept;
        for (const auto& [stem, label] : all) {
            if (wanted(label)) {
                kept.emplace(stem, label);
            }
        }
        return kept;
    };
    if (name == "coretemp") {
        auto packages = labelled([](const std::string& l) { return l.starts_with("Package id"); });
        return packages.empty() ? all : packages;  // older processors have no package sensor
    }
    if (name == "k10temp") {
        auto die = labelled([](const std::string& l) { return l == "Tdie"; });
        if (die.empty()) {
            // Zen labels Tctl; before Zen there is one channel and no label.
            die = labelled([](const std::string& l) { return l == "Tctl" || l.empty(); });
        }
        return die;
    }
    if (name == "nvme") {
        auto composite = labelled([](const std::string& l) { return l == "Composite"; });
        if (composite.empty() && all.contains("temp1")) {
            composite.emplace("temp1", all.at("temp1"));
        }
        return composite;
    }
    return all;
}

void hwmonSensors(Chip& chip, long sampleIntervalMs) {
    const std::string& name = chip.name;
    const bool processor = isProcessorChip(name);
    for (const auto& [stem, label] : channelsWorthReading(name, channels(chip.dir))) {
        const fs::path base = chip.dir / stem;
        Sensor sensor;
        sensor.input = fs::path(base.string() + "_input");
        const std::optional<long> max = readLimit(base.string() + "_max");
        const std::optional<long> crit = readLimit(base.string() + "_crit");
        // amdgpu's and nouveau's emergency: the hardware shuts the GPU down.
        const std::optional<long> emergency = readLimit(base.string() + "_emergency");
        if (name == "k10temp") {
            sensor.role = Role::processor;
            if (!label.empty()) {
                sensor.hot = kZenThrottleMilliC;  // Zen publishes no limits
            } else {
                // Before Zen: temp1_max is a fixed 70 °C (k10temp.c returns 70 * 1000 for every
                // processor), no limit of this one; temp1_crit, shown where hardware temperature
                // control is on, is where it throttles itself (Documentation/hwmon/k10temp.rst).
                sensor.hot = crit;
            }
        } else if (processor) {
            // coretemp: max is the temperature at which all cooling should run and crit is
            // TjMax, where the processor forcibly cools itself down
            // (Documentation/hwmon/coretemp.rst). A GPU's crit is its critical maximum, its
            // emergency the shutdown (amdgpu_pm.c).
            sensor.role = Role::processor;
            sensor.hot = max ? max : crit;
            sensor.junction = crit;
            sensor.critical = emergency;
        } else {
            const bool skin = contains(lowered(name), "skin") || contains(lowered(label), "skin");
            sensor.role = skin ? Role::chassis : Role::component;
            sensor.hot = skin ? lower(max, kSkinHotMilliC) : max;
            sensor.critical = lower(crit, emergency);
        }
        if (name == "nvme") {
            sensor.readEvery = static_cast<int>(
                std::max(1L, (kDriveReadIntervalMs + sampleIntervalMs - 1) / sampleIntervalMs));
        }
        if (sensor.hot || sensor.critical) {
            chip.sensors.push_back(std::move(sensor));
        }
    }
}

Chip hwmonChip(Chip chip, const std::set<std::string>& mirrors, long sampleIntervalMs) {
    chip.name = sysfs::readTrimmed(chip.dir / "name").value_or("");
    // A mirror's crit is the zone's critical trip, which the zone already stands for. Reading
    // a SATA drive's temperature resets its spin-down timer on some drives, which then never
    // spin down (Documentation/hwmon/drivetemp.rst).
    if (mirrors.contains(chip.name) || chip.name == "drivetemp") {
        return chip;
    }
    hwmonSensors(chip, sampleIntervalMs);
    return chip;
}

// A battery of the machine itself (a mouse's or a headset's has scope Device) with a
// temperature.
Chip supplyChip(Chip chip) {
    chip.name = chip.entry.name;
    if (sysfs::readTrimmed(chip.dir / "type") != "Battery" ||
        sysfs::readTrimmed(chip.dir / "scope") == "Device") {
        return chip;
    }
    std::error_code ec;
    if (!fs::exists(chip.dir / "temp", ec)) {
        return chip;
    }
    constexpr long kTenths = 100;  // power_supply's temperatures are in tenths of a degree
    Sensor sensor;
    sensor.role = Role::chassis;
    sensor.input = chip.dir / "temp";
    sensor.milliCPerUnit = kTenths;
    sensor.hot = readLimit(chip.dir / "temp_max", kTenths).value_or(kBatteryHotMilliC);
    chip.sensors.push_back(std::move(sensor));
    return chip;
}

const char* className(ClassKind kind) {
    switch (kind) {
        case ClassKind::thermal:
            return "thermal";
        case ClassKind::hwmon:
            return "hwmon";
        case ClassKind::powerSupply:
            return "power_supply";
    }
    return "";
}

}  // namespace

std::optional<std::vector<Entry>> listEntries(const fs::path& root, ClassKind kind) {
    const fs::path dir = root / "class" / className(kind);
    const std::string_view prefix = kind == ClassKind::thermal ? "thermal_zone"
                                    : kind == ClassKind::hwmon ? "hwmon"
                                                               : "";
    const auto names = sysfs::listNames(dir, prefix);
    if (!names) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (const std::string& name : *names) {
        if (!prefix.empty() && !isNumbered(name, prefix)) {
            continue;
        }
        Entry entry{name, {}, 0};
        std::error_code ec;
        const fs::path path = dir / name;
        if (fs::is_symlink(path, ec)) {
            entry.target = fs::read_symlink(path, ec).string();
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            entry.inode = st.st_ino;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string mirrorName(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

Chip discover(const fs::path& root, ClassKind kind, const Entry& entry,
              const std::set<std::string>& mirrors, long sampleIntervalMs) {
    Chip chip;
    chip.entry = entry;
    chip.dir = root / "class" / className(kind) / entry.name;
    std::error_code ec;
    const fs::path status = chip.dir / "device" / "power" / "runtime_status";
    if (fs::exists(status, ec)) {
        chip.runtimeStatus = status;
    }
    // Nothing of a sleeping device is opened, its limits neither: some drivers wake it for any
    // attribute. It is looked at again once it is awake.
    if (suspended(chip)) {
        chip.pending = true;
        return chip;
    }
    switch (kind) {
        case ClassKind::thermal:
            chip = zoneChip(std::move(chip));
            break;
        case ClassKind::hwmon:
            chip = hwmonChip(std::move(chip), mirrors, sampleIntervalMs);
            break;
        case ClassKind::powerSupply:
            chip = supplyChip(std::move(chip));
            break;
    }
    const fs::path power = chip.dir / "device" / "power";
    if (chip.runtimeStatus && sysfs::readTrimmed(power / "control") == "auto") {
        const long delayMs = sysfs::readLong(power / "autosuspend_delay_ms").value_or(0);
        const long gapMs = std::max(kSleepingDeviceReadIntervalMs, 2 * delayMs);
        const int every = static_cast<int>((gapMs + sampleIntervalMs - 1) / sampleIntervalMs);
        for (Sensor& sensor : chip.sensors) {
            sensor.readEvery = std::max(sensor.readEvery, every);
        }
    }
    return chip;
}

bool suspended(const Chip& chip) {
    // The value of power/runtime_status (Documentation/ABI/testing/sysfs-devices-power); only
    // "suspended" means that a read would have to resume the device first.
    return chip.runtimeStatus && sysfs::readTrimmed(*chip.runtimeStatus) == "suspended";
}

std::vector<fs::path> findThrottleCounters(const fs::path& root) {
    const fs::path cpus = root / "devices" / "system" / "cpu";
    std::vector<fs::path> counters;
    std::set<long> packages;
    for (const std::string& name :
         sysfs::listNames(cpus, "cpu").value_or(std::vector<std::string>{})) {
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

}  // namespace roduvera::thermal

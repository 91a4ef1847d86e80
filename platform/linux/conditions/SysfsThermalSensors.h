// What a machine's sysfs offers for telling how hot it runs: the temperature sensors worth
// watching, each with the limits that belong to it, found entry by entry in the thermal, hwmon
// and power_supply classes, and Intel's throttle counters. Used by SysfsThermalSource.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace roduvera::thermal {

// What a sensor's heat says about the machine.
enum class Role {
    // A CPU or GPU die. At its own throttle point it manages itself (it slows down), so its
    // heat alone says little about the machine; only its shutdown limits count outright.
    processor,
    // The case: an ACPI zone not tied to the processor, a skin sensor, the battery. Heat the
    // machine cannot shed shows here.
    chassis,
    // Anything else with limits of its own: an SSD, the chipset.
    component,
};

// Millidegrees Celsius throughout.
struct Sensor {
    Role role = Role::component;
    std::filesystem::path input;
    long milliCPerUnit = 1;  // power_supply reports tenths of a degree
    int readEvery = 1;       // samples from one read to the next
    // Chassis and component: serious from here. Processor: its own throttle point.
    std::optional<long> hot;
    // Where the kernel or the hardware shuts the machine or the device down.
    std::optional<long> critical;
    // Processor only: its hwmon crit (TjMax for coretemp), where its own throttling ends and
    // the hardware's protection begins.
    std::optional<long> junction;
};

// One entry of a class folder (hwmon3, thermal_zone1, BAT0) as it stood when it was looked at.
// The kernel hands a freed number to the next device, whose class link then points elsewhere
// (and whose folder is a new one): such an entry is a new chip, with limits of its own.
struct Entry {
    std::string name;
    std::string target;  // the class link's target; empty for a plain folder
    ino_t inode = 0;
    bool operator==(const Entry&) const = default;
};

// An entry and what was found in it.
struct Chip {
    Entry entry;
    std::filesystem::path dir;
    // The device's power/runtime_status, when it has one: a runtime-suspended device is not
    // read, since reading it resumes it.
    std::optional<std::filesystem::path> runtimeStatus;
    // Suspended when it was found: nothing in it has been opened yet.
    bool pending = false;
    std::string name;  // an hwmon chip's name, a zone's type, a supply's name
    std::vector<Sensor> sensors;
};

enum class ClassKind { thermal, hwmon, powerSupply };

// The entries of root/class/<kind> in name order; absent when the folder cannot be listed.
std::optional<std::vector<Entry>> listEntries(const std::filesystem::path& root, ClassKind kind);

// The hwmon chips that only mirror an entry of another class: a zone's chip is named after its
// type, a power supply's after its name (dashes made underscores).
std::string mirrorName(std::string name);

// Looks into one entry. sampleInterval sizes readEvery for sensors whose read is costly.
// mirrors holds the names an hwmon chip must not have (see mirrorName).
Chip discover(const std::filesystem::path& root, ClassKind kind, const Entry& entry,
              const std::set<std::string>& mirrors, long sampleIntervalMs);

// True when the device behind a chip is runtime-suspended now.
bool suspended(const Chip& chip);

// One CPU of each package: the package counters of all its CPUs move together.
std::vector<std::filesystem::path> findThrottleCounters(const std::filesystem::path& root);

}  // namespace roduvera::thermal

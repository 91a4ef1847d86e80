// The Linux thermal source over sysfs trees laid out as real machines show them, sampled with
// the manual clock, and read through the guard as the application reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "CaseName.h"
#include "ManualQueue.h"
#include "RecordingLog.h"
#include "SysfsThermalSource.h"
#include "TempTree.h"
#include "ThermalGuard.h"

namespace roduvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualQueue;
using testing::RecordingLog;
using testing::TempTree;

const fs::path kMachines = RODUVERA_MACHINE_FIXTURES;
const std::string kNothingToWatch =
    "[roduvera] thermal: no temperature sensor with limits and no throttle counter found — "
    "the heat guard cannot see how warm this machine runs";

void copyOver(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A machine under test: a fixture's sys/ copied into a temporary root, the source on a manual
// clock, and the guard watching it as the application's does.
class Machine {
  public:
    explicit Machine(const std::string& fixture = "") {
        if (!fixture.empty()) {
            copyOver(kMachines / fixture / "sys", tree.root());
        }
        guard.onOverheat = [this] { ++overheats; };
    }
    // The files that have changed one sample later, then that sample.
    void nextSampleFrom(const fs::path& changed) {
        copyOver(changed, tree.root());
        queue.advance(5s);
    }
    void sample() { queue.advance(5s); }
    void write(const std::string& relative, const std::string& text) {
        tree.write(relative, text + "\n");
    }
    std::size_t lines(const std::string& line) const { return log.count(line); }

    TempTree tree;
    ManualQueue queue;
    RecordingLog log;
    SysfsThermalSource source{tree.str(), queue, log, 5s};
    ThermalGuard guard{source, log};
    int overheats = 0;
};

// The machines' outcome table

struct MachineCase {
    const char* what;
    const char* fixture;
    int lowest;
    int highest;
};

class MachineOutcome : public ::testing::TestWithParam<MachineCase> {};

TEST_P(MachineOutcome, GivesTheRequiredLevelAndKeepAwakeFollows) {
    const MachineCase& c = GetParam();
    Machine m(c.fixture);
    m.guard.start();
    const fs::path later = kMachines / c.fixture / "sys-5s-later";
    if (fs::exists(later)) {
        m.nextSampleFrom(later);
    }
    m.sample();  // and a quiet one: the level holds
    const int level = m.source.state();
    EXPECT_GE(level, c.lowest);
    EXPECT_LE(level, c.highest);
    // The guard turns keep-awake off exactly when the level is serious or critical.
    EXPECT_EQ(m.overheats > 0, c.lowest >= 2);
    EXPECT_EQ(m.lines(kNothingToWatch), 0u) << "every one of these machines has sensors";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MachineOutcome,
    ::testing::Values(
        MachineCase{"intel idle", "thermal/intel-laptop/idle", 0, 0},
        MachineCase{"intel build on desk", "thermal/intel-laptop/build-on-desk", 0, 1},
        MachineCase{"intel in a bag", "thermal/intel-laptop/in-a-bag", 2, 3},
        MachineCase{"intel near shutdown", "thermal/intel-laptop/near-shutdown", 3, 3},
        MachineCase{"amd idle", "thermal/amd-laptop/idle", 0, 0},
        MachineCase{"amd build on desk", "thermal/amd-laptop/build-on-desk", 0, 1},
        MachineCase{"amd in a bag", "thermal/amd-laptop/in-a-bag", 2, 3},
        MachineCase{"amd ssd near critical", "thermal/amd-laptop/ssd-near-critical", 2, 3},
        MachineCase{"arm idle", "thermal/arm-laptop/idle", 0, 0},
        MachineCase{"arm warm", "thermal/arm-laptop/warm", 1, 1},
        MachineCase{"arm throttling", "thermal/arm-laptop/throttling", 2, 2},
        MachineCase{"arm critical", "thermal/arm-laptop/critical", 3, 3},
        MachineCase{"desktop idle", "thermal/desktop/idle", 0, 0},
        MachineCase{"desktop hot", "thermal/desktop/hot", 2, 3}),
    testing::caseName<MachineCase>);

TEST(MachineOutcomeVm, NothingToReadIsNominalWithOneClearLine) {
    Machine m("thermal/no-sensors/idle");
    m.guard.start();
    m.sample();
    m.sample();
    EXPECT_EQ(m.source.state(), 0);
    EXPECT_EQ(m.overheats, 0);
    EXPECT_EQ(m.log.lines, std::vector<std::string>{kNothingToWatch});
}

// Throttle counters

const std::string kCounters = "devices/system/cpu/cpu";

void setThrottleCounts(Machine& m, long count) {
    for (int cpu = 0; cpu < 4; ++cpu) {
        for (const char* file : {"/thermal_throttle/core_throttle_count",
                                 "/thermal_throttle/package_throttle_count"}) {
            m.write(kCounters + std::to_string(cpu) + file, std::to_string(count));
        }
    }
}

// Below every temperature limit, only the counters tell that the CPU is throttling.
TEST(ThrottleCounters, ARiseIsSeriousUntilTwoQuietSamples) {
    Machine m("thermal/intel-laptop/build-on-desk");
    m.guard.start();
    ASSERT_EQ(m.source.state(), 0);

    setThrottleCounts(m, 12);
    m.sample();
    EXPECT_EQ(m.source.state(), 2);
    EXPECT_EQ(m.lines("[roduvera] thermal 2 -> auto-disarm"), 1u);
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "one quiet sample holds";
    setThrottleCounts(m, 13);
    m.sample();
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "the quiet samples count again from the last rise";
    m.sample();
    EXPECT_EQ(m.source.state(), 0);
    EXPECT_EQ(m.lines("[roduvera] thermal 2 -> auto-disarm"), 1u) << "one line per real change";

    m.write(kCounters + "0/thermal_throttle/package_throttle_count", "");  // unreadable
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "a counter that cannot be read is no rise";
    setThrottleCounts(m, 20);
    m.sample();
    EXPECT_EQ(m.source.state(), 2);
    EXPECT_EQ(m.overheats, 2);
}

// Hysteresis and unreadable samples

TEST(Hysteresis, AReadingHoveringAtALimitLogsOncePerRealChange) {
    Machine m("thermal/arm-laptop/idle");  // cpu zone: passive 70 °C
    m.guard.start();
    const std::string cpu = "class/thermal/thermal_zone0/temp";
    for (const char* temp : {"70000", "69000", "70500", "67500", "70000", "68000", "71000"}) {
        m.write(cpu, temp);
        m.sample();
        EXPECT_EQ(m.source.state(), 2) << temp;
    }
    EXPECT_EQ(m.lines("[roduvera] thermal 2 -> auto-disarm"), 1u);

    m.write(cpu, "66000");  // 4 °C below: cooled down for real
    m.sample();
    EXPECT_EQ(m.source.state(), 1);
    m.write(cpu, "70000");
    m.sample();
    EXPECT_EQ(m.lines("[roduvera] thermal 2 -> auto-disarm"), 2u);

    m.write(cpu, "95000");  // critical trip, then hovering just below it
    m.sample();
    m.write(cpu, "93000");
    m.sample();
    EXPECT_EQ(m.source.state(), 3);
    m.write(cpu, "91000");
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "3 °C below the critical trip";
    EXPECT_EQ(m.log.lines,
              (std::vector<std::string>{
                  "[roduvera] thermal 2 -> auto-disarm", "[roduvera] thermal 2 -> auto-disarm",
                  "[roduvera] thermal 3 -> auto-disarm", "[roduvera] thermal 2 -> auto-disarm"}));
}

TEST(UnreadableSamples, ChangeNothingAndABrokenSensorIsSkipped) {
    Machine m("thermal/arm-laptop/throttling");
    m.guard.start();
    ASSERT_EQ(m.source.state(), 2);
    const std::size_t lines = m.log.lines.size();

    m.write("class/thermal/thermal_zone0/temp", "");  // the hot zone fails to read
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "its last reading stands";
    m.write("class/thermal/thermal_zone1/temp", "garbage");
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "nothing readable: nothing changes";
    EXPECT_EQ(m.log.lines.size(), lines);

    m.write("class/thermal/thermal_zone0/temp", "50000");
    m.write("class/thermal/thermal_zone1/temp", "45000");
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "the zones that read again count again";
}

// Discovery

TEST(Discovery, HappensOnceAndAgainWhenADeviceComesOrGoes) {
    Machine m("thermal/arm-laptop/idle");
    m.guard.start();
    // Limits are read when the sensors are found, not at each sample.
    m.write("class/thermal/thermal_zone0/trip_point_0_temp", "40000");
    m.sample();
    EXPECT_EQ(m.source.state(), 0);

    // An SSD plugged in, 1 °C below its critical limit.
    const std::string nvme = "class/hwmon/hwmon7/";
    m.write(nvme + "name", "nvme");
    m.write(nvme + "temp1_label", "Composite");
    m.write(nvme + "temp1_max", "81850");
    m.write(nvme + "temp1_crit", "84850");
    m.write(nvme + "temp1_input", "83850");
    m.sample();
    EXPECT_EQ(m.source.state(), 3);

    m.tree.remove(nvme);
    m.write("class/thermal/thermal_zone0/trip_point_0_temp", "70000");
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "the SSD is gone; the zone's trip is read anew";
    EXPECT_EQ(m.overheats, 1);
}

TEST(Discovery, NoTickBeforeTheIntervalAndNoneAfterTheHandleGoes) {
    Machine m("thermal/arm-laptop/idle");
    int changes = 0;
    auto sub = m.source.observe([&] { ++changes; });
    m.write("class/thermal/thermal_zone0/temp", "72000");
    m.queue.advance(4s);
    EXPECT_EQ(changes, 0);
    m.queue.advance(1s);
    EXPECT_EQ(changes, 1);
    sub.reset();
    m.write("class/thermal/thermal_zone0/temp", "45000");
    m.queue.advance(20s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(m.queue.pending(), 0u);
}

// Layouts the machines above do not show

struct LayoutCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    int level;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, MapsOntoTheLevels) {
    Machine m;
    for (const auto& [file, text] : GetParam().files) {
        m.write(file, text);
    }
    EXPECT_EQ(m.source.state(), GetParam().level);
}

const std::string kZone = "class/thermal/thermal_zone0/";
const std::string kChip = "class/hwmon/hwmon0/";

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(LayoutCase{"a low x86_pkg_temp threshold is no throttle point",
                                 {{kZone + "type", "x86_pkg_temp"},
                                  {kZone + "temp", "52000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "50000"}},
                                 0},
                      LayoutCase{"a zone switched off is not read",
                                 {{kZone + "type", "acpitz"},
                                  {kZone + "mode", "disabled"},
                                  {kZone + "temp", "99000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "90000"}},
                                 0},
                      LayoutCase{"hot counts as critical, active is only a fan step",
                                 {{kZone + "type", "acpitz"},
                                  {kZone + "temp", "96000"},
                                  {kZone + "trip_point_0_type", "active"},
                                  {kZone + "trip_point_0_temp", "50000"},
                                  {kZone + "trip_point_1_type", "hot"},
                                  {kZone + "trip_point_1_temp", "95000"}},
                                 3},
                      LayoutCase{"the lowest passive trip counts",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "86000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "95000"},
                                  {kZone + "trip_point_1_type", "passive"},
                                  {kZone + "trip_point_1_temp", "85000"}},
                                 2},
                      LayoutCase{"a malformed reading is not a reading",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "95000x"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "70000"}},
                                 0},
                      LayoutCase{"hwmon a few degrees below max is warm",
                                 {{kChip + "name", "amdgpu"},
                                  {kChip + "temp1_input", "86000"},
                                  {kChip + "temp1_max", "90000"}},
                                 1},
                      LayoutCase{"placeholder limits are no limits",
                                 {{kChip + "name", "nvme"},
                                  {kChip + "temp1_input", "70000"},
                                  {kChip + "temp1_max", "65261850"},
                                  {kChip + "temp1_crit", "-273150"}},
                                 0},
                      LayoutCase{"a zone's hwmon mirror is no second sensor",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "93500"},
                                  {kZone + "trip_point_0_type", "critical"},
                                  {kZone + "trip_point_0_temp", "95000"},
                                  {kChip + "name", "cpu_thermal"},
                                  {kChip + "temp1_input", "93500"},
                                  {kChip + "temp1_crit", "95000"}},
                                 1}),
    testing::caseName<LayoutCase>);

}  // namespace
}  // namespace roduvera

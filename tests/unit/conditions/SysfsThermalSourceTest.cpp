// The Linux thermal source over sysfs trees laid out as real machines show them, sampled with
// the manual clock, and read through the guard as the application reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "CaseName.h"
#include "ManualQueue.h"
#include "OpenWatch.h"
#include "RecordingLog.h"
#include "SysfsThermalSource.h"
#include "TempTree.h"
#include "ThermalGuard.h"

namespace roduvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualQueue;
using testing::OpenWatch;
using testing::RecordingLog;
using testing::TempTree;

// The build defines this macro as the folder of recorded machines. Below it a case names a state
// such as "thermal/intel-laptop/idle", which holds a sys/ tree and may also hold a sys-5s-later/
// one with the files that change by the next sample.
const fs::path kMachines = RODUVERA_MACHINE_FIXTURES;
// NothingToReadIsNominalWithOneClearLine compares the whole log with this text, so it has to match
// the source's message to the byte, dash included.
const std::string kNothingToWatch =
    "[roduvera] thermal: no temperature sensor with limits and no throttle counter found — "
    "the heat guard cannot see how warm this machine runs";
// The number in the line is the level the guard reacted to, 2 for serious here and 3 for critical
// below. Counting these lines shows how often a level was entered, which the state at the end of a
// test cannot tell.
const std::string kSerious = "[roduvera] thermal 2 -> auto-disarm";
const std::string kCritical = "[roduvera] thermal 3 -> auto-disarm";

// Merges one tree into another: files missing from the first stay as they are in the second, which
// lets a small overlay change a few readings of a full tree. Links are copied as links, so class
// entries still lead to their devices. Over a file that exists the copy replaces it, but over a
// link that exists fs::copy throws, so an overlay may bring new links but not repeat old ones.
void copyOver(const fs::path& from, const fs::path& to) {
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                 fs::copy_options::copy_symlinks);
}

// A machine under test: a fixture's sys/ copied into a temporary root, the source on a manual
// clock, and the guard watching it as the application's does.
class Machine {
  public:
    // The members are built before this body runs, so the source is constructed over a tree that
    // is still empty. The tests rely on it looking for sensors no earlier than the first start(),
    // observe() or state(). Without a fixture the tree stays empty for the test to fill through
    // write().
    explicit Machine(const std::string& fixture = "") {
        if (!fixture.empty()) {
            copyOver(kMachines / fixture / "sys", tree.root());
        }
        // Set here, ahead of the guard.start() in the tests, so that a machine already too hot at
        // the first look is counted too. The lambda holds this, so a Machine has to stay where it
        // was built.
        guard.onOverheat = [this] { ++overheats; };
    }
    // The files that have changed one sample later, then that sample.
    void nextSampleFrom(const fs::path& changed) {
        // The files have to be in place before the clock moves, because the sample is taken inside
        // advance() and would otherwise see the old readings.
        copyOver(changed, tree.root());
        queue.advance(5s);
    }
    // Moves the clock by whole intervals: sample(12) is 60 s, the minute that the throttle and
    // retry rules are measured in. Files written before the call are what these samples find, so a
    // reading that must change between two samples needs two calls.
    void sample(int samples = 1) { queue.advance(5s * samples); }
    void write(const std::string& relative, const std::string& text) {
        // A sysfs attribute ends its value with a newline, so the parser is tested with one.
        // Writing an empty text therefore leaves a file that exists and opens but holds no number,
        // which is how the tests make a reading fail.
        tree.write(relative, text + "\n");
    }
    std::size_t lines(const std::string& line) const { return log.count(line); }

    // The order of the members matters. They are built from the top down and destroyed in reverse,
    // so the source gets a finished tree, queue and log, the guard gets a finished source, and the
    // guard is gone before the things it was built from.
    TempTree tree;
    ManualQueue queue;
    RecordingLog log;
    // The interval has to equal the 5 s step in sample() and nextSampleFrom(). With another value
    // one step would no longer be one sample, and the counts of samples per minute throughout
    // these tests would be wrong.
    SysfsThermalSource source{tree.str(), queue, log, 5s};
    ThermalGuard guard{source, log};
    int overheats = 0;
};

// The machines' outcome table: each tree as it is, its first samples and a minute later.

struct MachineCase {
    // The test body does not read this. The suite is given caseName as its name generator, and
    // gtest refuses two tests of the same name within a suite, so keep the texts distinct.
    const char* what;
    const char* fixture;
    // Both ends of the range are allowed levels. A range must not span 1 and 2, because the test
    // decides from the lower end alone whether the guard should have acted: for 1 to 2 it would
    // expect no overheat even at level 2.
    int lowest;
    int highest;
    // The range a minute later differs from the first one where time itself is evidence, as for a
    // processor that keeps throttling. It follows the same rule of not spanning 1 and 2.
    int lowestAfterAMinute;
    int highestAfterAMinute;
};

class MachineOutcome : public ::testing::TestWithParam<MachineCase> {};

// Walks a machine through its first look, the later files if it has them, one quiet sample and
// then a minute more, checking level and guard at both stops. For "arm throttling" the level must
// be 1 with no overheat at the first stop, then 2 with an overheat counted at the second.
TEST_P(MachineOutcome, GivesTheRequiredLevelAndKeepAwakeFollows) {
    const MachineCase& c = GetParam();
    Machine m(c.fixture);
    m.guard.start();
    // Some evidence, such as a counter going up, only exists between two samples. A fixture
    // without this folder is a machine whose files stand still.
    const fs::path later = kMachines / c.fixture / "sys-5s-later";
    if (fs::exists(later)) {
        m.nextSampleFrom(later);
    }
    m.sample();  // and a quiet one: the level holds
    EXPECT_GE(m.source.state(), c.lowest);
    EXPECT_LE(m.source.state(), c.highest);
    // The guard turns keep-awake off exactly when the level is serious or critical.
    EXPECT_EQ(m.overheats > 0, c.lowest >= 2);
    EXPECT_EQ(m.lines(kNothingToWatch), 0u) << "every one of these machines has sensors";

    m.sample(12);  // the same state a minute on
    EXPECT_GE(m.source.state(), c.lowestAfterAMinute);
    EXPECT_LE(m.source.state(), c.highestAfterAMinute);
    // The count is not reset between the two stops, so it answers whether the guard has acted at
    // all so far. A case that starts at 2 or above can therefore not end below 2 in this table.
    EXPECT_EQ(m.overheats > 0, c.lowestAfterAMinute >= 2);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MachineOutcome,
    ::testing::Values(
        MachineCase{"intel idle", "thermal/intel-laptop/idle", 0, 0, 0, 0},
        MachineCase{"intel build on desk", "thermal/intel-laptop/build-on-desk", 0, 1, 0, 1},
        MachineCase{"intel in a bag", "thermal/intel-laptop/in-a-bag", 2, 3, 2, 3},
        MachineCase{"intel near shutdown", "thermal/intel-laptop/near-shutdown", 3, 3, 3, 3},
        MachineCase{"amd idle", "thermal/amd-laptop/idle", 0, 0, 0, 0},
        MachineCase{"amd build on desk", "thermal/amd-laptop/build-on-desk", 0, 1, 0, 1},
        MachineCase{"amd in a bag", "thermal/amd-laptop/in-a-bag", 2, 3, 2, 3},
        MachineCase{"amd ssd near critical", "thermal/amd-laptop/ssd-near-critical", 2, 3, 2, 3},
        MachineCase{"arm idle", "thermal/arm-laptop/idle", 0, 0, 0, 0},
        MachineCase{"arm warm", "thermal/arm-laptop/warm", 1, 1, 1, 1},
        // Its processor at its own passive trip throttles itself; with no sensor of the case
        // to say the heat goes nowhere, a minute of it counts.
        MachineCase{"arm throttling", "thermal/arm-laptop/throttling", 1, 1, 2, 2},
        MachineCase{"arm critical", "thermal/arm-laptop/critical", 3, 3, 3, 3},
        MachineCase{"desktop idle", "thermal/desktop/idle", 0, 0, 0, 0},
        // Its ACPI zone is a fixed value, no sensor of the case.
        MachineCase{"desktop hot", "thermal/desktop/hot", 1, 1, 2, 3},
        MachineCase{"hybrid laptop gpu near emergency", "thermal/hybrid-laptop/dgpu-hot", 3, 3, 3,
                    3},
        MachineCase{"board with a critical trip only", "thermal/arm-board/critical-only", 0, 1, 0,
                    1},
        MachineCase{"pre-zen desktop building", "thermal/amd-prezen-desktop/build", 0, 1, 0, 1}),
    testing::caseName<MachineCase>);

TEST(MachineOutcomeVm, NothingToReadIsNominalWithOneClearLine) {
    Machine m("thermal/no-sensors/idle");
    m.guard.start();
    m.sample();
    m.sample();
    EXPECT_EQ(m.source.state(), 0);
    EXPECT_EQ(m.overheats, 0);
    // Comparing the complete log, not a count, shows two things at once: the notice is not
    // repeated by the two samples after the start, and nothing else is logged.
    EXPECT_EQ(m.log.lines, std::vector<std::string>{kNothingToWatch});
}

// The processor pinned at its limit

const std::string kCounters = "devices/system/cpu/cpu";

// Writes the same value to both counters of four processors, eight files in all. The counts are
// running totals, so throttling shows as a rise since the last sample: calling this with a higher
// count makes the next sample a throttled one, and not calling it makes it a quiet one.
void setThrottleCounts(Machine& m, long count) {
    for (int cpu = 0; cpu < 4; ++cpu) {
        for (const char* file : {"/thermal_throttle/core_throttle_count",
                                 "/thermal_throttle/package_throttle_count"}) {
            m.write(kCounters + std::to_string(cpu) + file, std::to_string(count));
        }
    }
}

struct PinnedCase {
    const char* what;
    bool caseMoves;         // the ACPI zone's reading changes: a live sensor of the case
    int quietEvery;         // one sample in this many without a rise (0: none)
    // Level 2 also means one overheat from the guard, level 0 none.
    int levelAfterAMinute;  // of samples like these
};

class ProcessorPinned : public ::testing::TestWithParam<PinnedCase> {};

// Below every temperature limit, only the counters tell that the CPU is throttling.
TEST_P(ProcessorPinned, CountsOnlyForAMinuteAndWhereNoSensorOfTheCaseCanTell) {
    const PinnedCase& c = GetParam();
    Machine m("thermal/intel-laptop/build-on-desk");
    m.guard.start();
    long count = 0;
    for (int sample = 1; sample <= 12; ++sample) {
        // With quietEvery 6, samples 6 and 12 are quiet and 10 of 12 show a rise, which still
        // counts as pinned. With 4, samples 4, 8 and 12 are quiet, and 9 of 12 are too few. The
        // two cases mark the limit from both sides.
        if (c.quietEvery == 0 || sample % c.quietEvery != 0) {
            setThrottleCounts(m, ++count);
        }
        if (c.caseMoves) {
            // Odd samples read 62 °C and even ones 63 °C, so the zone differs at each sample and
            // proves to be a live sensor. It then speaks for the case, and at these temperatures
            // it says the heat is getting out, so the throttling must not raise the level.
            m.write("class/thermal/thermal_zone0/temp", sample % 2 ? "62000" : "63000");
        }
        m.sample();
        // Checked up to the tenth sample, 50 s in. The level after the twelfth is checked below
        // the loop, and the eleventh is left open.
        if (sample <= 10) {
            ASSERT_LE(m.source.state(), 1) << "sample " << sample << ": not yet a minute";
        }
    }
    EXPECT_EQ(m.source.state(), c.levelAfterAMinute);
    // Exactly one, not one per sample: the guard acts when the level becomes serious, not for as
    // long as it stays so.
    EXPECT_EQ(m.overheats, c.levelAfterAMinute >= 2 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, ProcessorPinned,
    ::testing::Values(PinnedCase{"throttling every sample, case fixed", false, 0, 2},
                      PinnedCase{"throttling all but one sample in six", false, 6, 2},
                      PinnedCase{"throttling all but one sample in four", false, 4, 0},
                      PinnedCase{"throttling every sample, the case sheds it", true, 0, 0}),
    testing::caseName<PinnedCase>);

TEST(ProcessorPinnedRule, IsLeftAfterTwoQuietSamplesAndNeedsAFullMinuteAgain) {
    Machine m("thermal/intel-laptop/build-on-desk");
    m.guard.start();
    long count = 0;
    for (int sample = 1; sample <= 12; ++sample) {
        setThrottleCounts(m, ++count);
        m.sample();
    }
    ASSERT_EQ(m.source.state(), 2);
    // The counters are left alone here, which makes this sample and the next one quiet.
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "one quiet sample holds";
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "two quiet samples leave it";
    // Leaving the state starts the count over. After ten of these samples the last twelve would
    // again hold ten rises and two quiet ones, enough in the table above, yet the level has to
    // stay 0 until the twelfth new rise.
    for (int sample = 1; sample <= 11; ++sample) {
        setThrottleCounts(m, ++count);
        m.sample();
        ASSERT_EQ(m.source.state(), 0) << "sample " << sample << " of the new minute";
    }
    setThrottleCounts(m, ++count);
    m.sample();
    EXPECT_EQ(m.source.state(), 2);
    EXPECT_EQ(m.lines(kSerious), 2u) << "one line per real change";

    // The other seven counters keep their value, so the level could only hold if the lost one were
    // taken for a change, for instance by reading it as 0. Two samples like this have to end the
    // state just as two quiet ones do.
    m.write(kCounters + "0/thermal_throttle/package_throttle_count", "");  // unreadable
    m.sample();
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "a counter that cannot be read is no rise";
}

// Hysteresis

TEST(Hysteresis, AReadingHoveringAtALimitLogsOncePerRealChange) {
    // A single zone built by hand, so that no other sensor can hold the level up. Serious starts
    // at the passive trip of 70 °C, critical at 95 °C, which is 5 °C before the critical trip.
    Machine m;
    const std::string zone = "class/thermal/thermal_zone0/";
    m.write(zone + "type", "acpitz");
    m.write(zone + "temp", "45000");
    m.write(zone + "trip_point_0_type", "passive");
    m.write(zone + "trip_point_0_temp", "70000");
    m.write(zone + "trip_point_1_type", "critical");
    m.write(zone + "trip_point_1_temp", "100000");
    m.guard.start();
    // The reading reaches 70 °C four times and drops below it three times, at most by 2.5 °C
    // (67.5). A level once entered is held through such dips. Without that, each return to the
    // limit would log again and call the guard again.
    for (const char* temp : {"70000", "69000", "70500", "67500", "70000", "68000", "71000"}) {
        m.write(zone + "temp", temp);
        m.sample();
        EXPECT_EQ(m.source.state(), 2) << temp;
    }
    EXPECT_EQ(m.lines(kSerious), 1u);

    m.write(zone + "temp", "66000");  // 4 °C below: cooled down for real
    m.sample();
    // At 66 °C the level drops by one step and not to nominal, since the reading is still close to
    // the trip.
    EXPECT_EQ(m.source.state(), 1);
    m.write(zone + "temp", "70000");
    m.sample();
    EXPECT_EQ(m.lines(kSerious), 2u);

    // Critical 5 °C before the trip, then hovering just below that.
    for (const char* temp : {"95000", "93000", "92500"}) {
        // 95 °C is exactly where critical starts, and 92.5 °C is 2.5 °C below it, within the same
        // margin that held the serious level above.
        m.write(zone + "temp", temp);
        m.sample();
        EXPECT_EQ(m.source.state(), 3) << temp;
    }
    // Critical is left here, but 91 °C is far above the passive trip of 70 °C, so the level falls
    // to serious and not further.
    m.write(zone + "temp", "91000");
    m.sample();
    EXPECT_EQ(m.source.state(), 2) << "4 °C below where critical starts";
    // In order: 70 °C reached, 70 °C again after the real cooling, critical at 95 °C, and serious
    // once more on the way down from critical. The drop to level 1 in between logs nothing.
    EXPECT_EQ(m.log.lines, (std::vector<std::string>{kSerious, kSerious, kCritical, kSerious}));
}

// Readings that stop

TEST(FailingSensor, CountsTwiceMoreThenNoLongerUntilItReadsAgain) {
    Machine m("thermal/arm-laptop/critical");  // cpu 96 °C, gpu 90 °C: critical trips 95 °C
    m.guard.start();
    ASSERT_EQ(m.source.state(), 3);
    // Both zones have to stop reading. The gpu's 90 °C is itself 5 °C before its critical trip, so
    // it would hold level 3 alone. One file is left empty and the other holds text that is no
    // number: both count as failed reads.
    m.write("class/thermal/thermal_zone0/temp", "");
    m.write("class/thermal/thermal_zone1/temp", "garbage");
    m.sample(2);
    EXPECT_EQ(m.source.state(), 3) << "two failed reads: the last readings stand";
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "the third: they no longer count";
    EXPECT_EQ(m.lines(kCritical), 1u);

    // A sensor that fails is tried again once a minute.
    m.write("class/thermal/thermal_zone0/temp", "96000");
    // The reads failed at 5, 10 and 15 s, and the third dropped the sensors. Eleven samples reach
    // 70 s, still within the minute, so the good value already in the file goes unseen. The next
    // sample, at 75 s, tries again and finds it.
    m.sample(11);
    EXPECT_EQ(m.source.state(), 0);
    m.sample();
    EXPECT_EQ(m.source.state(), 3) << "it reads again";
    EXPECT_EQ(m.lines(kCritical), 2u);
}

// Discovery

TEST(Discovery, LimitsAreReadWhenAnEntryIsFoundNotAtEachSample) {
    Machine m("thermal/arm-laptop/idle");
    m.guard.start();
    // The trip is lowered after the zone was found. If limits were read again at each sample, this
    // one at 40 °C would count from the next sample on.
    m.write("class/thermal/thermal_zone0/trip_point_2_temp", "40000");
    m.sample();
    EXPECT_EQ(m.source.state(), 0);

    // An SSD plugged in, 1 °C below its critical limit.
    const std::string nvme = "class/hwmon/hwmon7/";
    m.write(nvme + "name", "nvme");
    m.write(nvme + "temp1_label", "Composite");
    m.write(nvme + "temp1_max", "81850");
    m.write(nvme + "temp1_crit", "84850");
    // 83.85 °C against a critical limit of 84.85 °C falls in the last 5 °C and counts as critical.
    m.write(nvme + "temp1_input", "83850");
    // A new entry is found and read in the same sample. The slower pace at which a known nvme is
    // read does not delay its first reading.
    m.sample();
    EXPECT_EQ(m.source.state(), 3);

    // An entry that has gone stops counting at the next sample. It does not get the two further
    // samples that a sensor gets whose file is there but fails to read.
    m.tree.remove(nvme);
    m.sample();
    EXPECT_EQ(m.source.state(), 0) << "the SSD is gone, and the zone kept the limits it was "
                                      "found with";
    EXPECT_EQ(m.overheats, 1);
}

// hwmonN given to another device: its class link points elsewhere.
void linkChip(Machine& m, const std::string& number, const std::string& device,
              const std::string& name, long input, long max, long crit) {
    // Laid out as sysfs does it: the files live in the device's folder, and class/hwmon holds a
    // link to it. Where that link leads is what tells two chips with the same number apart.
    const std::string dir = "devices/" + device + "/hwmon/" + number + "/";
    m.write(dir + "name", name);
    m.write(dir + "temp1_input", std::to_string(input));
    m.write(dir + "temp1_max", std::to_string(max));
    m.write(dir + "temp1_crit", std::to_string(crit));
    const fs::path link = m.tree.root() / "class/hwmon" / number;
    fs::create_directories(link.parent_path());
    // create_symlink throws if the name is taken. remove() takes away the link itself and not what
    // it points to, and it also works once the old target is gone.
    fs::remove(link);
    // A relative target is resolved from the folder of the link. Two levels up from class/hwmon is
    // the root of the temporary tree, so the link stays inside it and does not reach the real
    // /sys.
    fs::create_symlink("../../" + dir, link);
}

TEST(Discovery, AReusedHwmonNumberGetsItsNewChipsLimits) {
    Machine m;
    linkChip(m, "hwmon3", "platform/nct6775.2592", "nct6775", 60000, 80000, 100000);
    m.guard.start();
    ASSERT_EQ(m.source.state(), 0);

    // Within one sample the chip goes and an SSD takes its number, at 60 °C: past its
    // 55 °C max.
    fs::remove_all(m.tree.root() / "devices/platform");
    // The new chip has the same name, hwmon3, and the same reading of 60 °C. The limits are the
    // difference that matters: with the old maximum of 80 °C the level would stay 0, with the new
    // one of 55 °C it is 2.
    linkChip(m, "hwmon3", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme", 60000, 55000,
             70000);
    m.sample();
    EXPECT_EQ(m.source.state(), 2);
}

TEST(Discovery, ASleepingDeviceIsNotOpenedAndIsLookedIntoOnceAwake) {
    Machine m("thermal/hybrid-laptop/dgpu-hot");  // the GPU's junction 3 °C from its emergency
    const std::string gpu = "devices/pci0000:00/0000:00:01.1/0000:01:00.0/";
    m.write(gpu + "power/runtime_status", "suspended");
    // Set up before the guard starts, so that the opens of the very first look are seen too. It
    // watches the device's real folder, where the files are.
    OpenWatch watch(m.tree.root() / gpu / "hwmon/hwmon4");
    m.guard.start();
    m.sample(3);
    // Covers four looks, the one at the start and three samples. Opening a sensor file of a
    // suspended device can wake it, so looking at its power state has to come first.
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
    EXPECT_EQ(m.source.state(), 0);
    EXPECT_EQ(m.lines(kNothingToWatch), 0u);

    m.write(gpu + "power/runtime_status", "active");
    m.sample();
    EXPECT_EQ(m.source.state(), 3);
    // Taking the list also empties it. The check after the device sleeps again depends on this
    // call having removed the opens made while it was awake.
    const std::vector<std::string> opened = watch.opened();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "temp2_input"), 1);

    m.write(gpu + "power/runtime_status", "suspended");
    m.sample();
    // The last reading was critical, yet neither the hysteresis nor the two samples granted to a
    // failing sensor apply: the level drops at the first sample after the device is suspended.
    EXPECT_EQ(m.source.state(), 0) << "a sleeping device is not hot";
    EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << "and is not read";
}

TEST(Discovery, NoTickBeforeTheIntervalAndNoneAfterTheHandleGoes) {
    Machine m("thermal/arm-laptop/idle");
    int changes = 0;
    // Observes the source directly, with the guard not started, so the count holds nothing but
    // this subscription's calls. The handle has to be kept, since letting go of it ends the
    // notifications.
    auto sub = m.source.observe([&] { ++changes; });
    m.write("class/thermal/thermal_zone0/temp", "97000");
    m.queue.advance(4s);
    EXPECT_EQ(changes, 0);
    m.queue.advance(1s);
    EXPECT_EQ(changes, 1);
    sub.reset();
    // A change of level that a sample would report. In the 20 s that follow four samples would be
    // due, and the empty queue shows that no timer was left behind.
    m.write("class/thermal/thermal_zone0/temp", "45000");
    m.queue.advance(20s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(m.queue.pending(), 0u);
}

// What each sample reads

struct ReadCase {
    const char* what;
    const char* fixture;
    // The folder to watch, relative to the tree's root. For the gpu it is the device's own folder
    // under devices/ and not its class link.
    const char* folder;
    const char* file;
    long opensInAMinute;  // of the file, over the first look and twelve samples
};

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, CostNoMoreThanTheyMust) {
    const ReadCase& c = GetParam();
    Machine m(c.fixture);
    OpenWatch watch(m.tree.root() / c.folder);
    long opens = 0;
    // Step 0 is the first look at the start, steps 1 to 12 are samples 5 to 60 s later, so a file
    // read each time is opened 13 times.
    for (int sample = 0; sample <= 12; ++sample) {
        sample == 0 ? m.guard.start() : m.sample();
        // Read after each sample: inotify folds an event into an identical one still unread.
        const std::vector<std::string> opened = watch.opened();
        opens += std::count(opened.begin(), opened.end(), c.file);
    }
    EXPECT_EQ(opens, c.opensInAMinute);
}

// The counts follow from looks at 0, 5, ... 60 s. A reading taken each time gives 13, one taken
// every 15 s gives 5 (0, 15, 30, 45, 60) and one every 30 s gives 3 (0, 30, 60). Limits give 1,
// from when the entry is found, and sensors that are left out give 0.
INSTANTIATE_TEST_SUITE_P(
    Sensors, Reads,
    ::testing::Values(ReadCase{"coretemp package every sample", "thermal/intel-laptop/idle",
                               "class/hwmon/hwmon1", "temp1_input", 13},
                      ReadCase{"coretemp cores never", "thermal/intel-laptop/idle",
                               "class/hwmon/hwmon1", "temp2_input", 0},
                      ReadCase{"coretemp limits once", "thermal/intel-laptop/idle",
                               "class/hwmon/hwmon1", "temp1_crit", 1},
                      ReadCase{"nvme composite every 30 s", "thermal/amd-laptop/idle",
                               "class/hwmon/hwmon3", "temp1_input", 3},
                      ReadCase{"nvme limits once", "thermal/amd-laptop/idle", "class/hwmon/hwmon3",
                               "temp1_max", 1},
                      ReadCase{"nvme other sensors never", "thermal/amd-laptop/idle",
                               "class/hwmon/hwmon3", "temp2_input", 0},
                      // It suspends itself 5 s after its last use: read 15 s apart, it can.
                      ReadCase{"an awake gpu that suspends itself every 15 s",
                               "thermal/hybrid-laptop/dgpu-hot",
                               "devices/pci0000:00/0000:00:01.1/0000:01:00.0/hwmon/hwmon4",
                               "temp2_input", 5},
                      ReadCase{"a zone without live trips never", "thermal/intel-laptop/idle",
                               "class/thermal/thermal_zone2", "temp", 0},
                      ReadCase{"x86_pkg_temp never", "thermal/intel-laptop/idle",
                               "class/thermal/thermal_zone1", "temp", 0},
                      ReadCase{"an acpi zone's hwmon mirror never", "thermal/intel-laptop/idle",
                               "class/hwmon/hwmon0", "temp1_input", 0}),
    testing::caseName<ReadCase>);

// Layouts the machines above do not show

struct LayoutCase {
    const char* what;
    // Paths relative to the tree's root, each with its text. The tree holds nothing else, so a
    // case has to list all that its level depends on.
    std::vector<std::pair<std::string, std::string>> files;
    int level;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, MapsOntoTheLevels) {
    Machine m;
    for (const auto& [file, text] : GetParam().files) {
        m.write(file, text);
    }
    // Asked without starting the guard or moving the clock, so the level comes from a single look.
    // Rules that need time, such as the minute of throttling or the hysteresis, play no part in
    // this table.
    EXPECT_EQ(m.source.state(), GetParam().level);
}

// These prefixes end in a slash because the cases append the file name directly.
const std::string kZone = "class/thermal/thermal_zone0/";
const std::string kZone1 = "class/thermal/thermal_zone1/";
const std::string kChip = "class/hwmon/hwmon0/";
const std::string kChip1 = "class/hwmon/hwmon1/";
const std::string kBattery = "class/power_supply/BAT0/";

// Zones and hwmon chips give thousandths of a degree, batteries tenths: "95000" is 95 °C and "512"
// is 51.2 °C. Several cases come in pairs that differ in one fact. A cpu zone with trips at 85 and
// 100 °C gives 1 at 86 °C and 3 at 95 °C. Coretemp at 100 °C gives 1 alone, but 3 once an ACPI
// zone reads 80 °C, because the case can no longer carry the heat away. Change such cases
// together.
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
                                  {kZone + "temp", "91000"},
                                  {kZone + "trip_point_0_type", "active"},
                                  {kZone + "trip_point_0_temp", "50000"},
                                  {kZone + "trip_point_1_type", "hot"},
                                  {kZone + "trip_point_1_temp", "95000"}},
                                 3},
                      LayoutCase{"a component's lowest passive trip counts",
                                 {{kZone + "type", "ddr-thermal"},
                                  {kZone + "temp", "86000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "95000"},
                                  {kZone + "trip_point_1_type", "passive"},
                                  {kZone + "trip_point_1_temp", "85000"}},
                                 2},
                      LayoutCase{"a processor past its passive trip throttles itself",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "86000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "85000"},
                                  {kZone + "trip_point_1_type", "critical"},
                                  {kZone + "trip_point_1_temp", "100000"}},
                                 1},
                      LayoutCase{"a processor 5 C before its critical trip is critical",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "95000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "85000"},
                                  {kZone + "trip_point_1_type", "critical"},
                                  {kZone + "trip_point_1_temp", "100000"}},
                                 3},
                      LayoutCase{"an acpi zone plainly hot below its passive trip",
                                 {{kZone + "type", "acpitz"},
                                  {kZone + "temp", "76000"},
                                  {kZone + "trip_point_0_type", "passive"},
                                  {kZone + "trip_point_0_temp", "95000"}},
                                 2},
                      LayoutCase{"an acpi device's zone without trips is the case",
                                 {{kZone + "type", "SEN1"}, {kZone + "temp", "75000"}},
                                 2},
                      LayoutCase{"a skin sensor is hot from 55 C",
                                 {{kZone + "type", "skin-temp-thermal"}, {kZone + "temp", "55500"}},
                                 2},
                      LayoutCase{"a malformed reading is not a reading",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "95000x"},
                                  {kZone + "trip_point_0_type", "critical"},
                                  {kZone + "trip_point_0_temp", "70000"}},
                                 0},
                      LayoutCase{"a gpu a few degrees below its max is warm",
                                 {{kChip + "name", "amdgpu"},
                                  {kChip + "temp1_input", "86000"},
                                  {kChip + "temp1_max", "90000"}},
                                 1},
                      LayoutCase{"a gpu 5 C before its emergency is critical",
                                 {{kChip + "name", "amdgpu"},
                                  {kChip + "temp1_input", "110000"},
                                  {kChip + "temp1_crit", "100000"},
                                  {kChip + "temp1_emergency", "115000"}},
                                 3},
                      LayoutCase{"coretemp at tjmax manages itself",
                                 {{kChip + "name", "coretemp"},
                                  {kChip + "temp1_label", "Package id 0"},
                                  {kChip + "temp1_input", "100000"},
                                  {kChip + "temp1_max", "100000"},
                                  {kChip + "temp1_crit", "100000"}},
                                 1},
                      LayoutCase{"coretemp at tjmax in a hot case has nothing left",
                                 {{kChip + "name", "coretemp"},
                                  {kChip + "temp1_label", "Package id 0"},
                                  {kChip + "temp1_input", "100000"},
                                  {kChip + "temp1_max", "100000"},
                                  {kChip + "temp1_crit", "100000"},
                                  {kZone + "type", "acpitz"},
                                  {kZone + "temp", "80000"}},
                                 3},
                      LayoutCase{"zen tctl past 95 C manages itself",
                                 {{kChip + "name", "k10temp"},
                                  {kChip + "temp1_label", "Tctl"},
                                  {kChip + "temp1_input", "97000"}},
                                 1},
                      LayoutCase{"zen tdie counts where tctl carries an offset",
                                 {{kChip + "name", "k10temp"},
                                  {kChip + "temp1_label", "Tctl"},
                                  {kChip + "temp1_input", "100000"},
                                  {kChip + "temp2_label", "Tdie"},
                                  {kChip + "temp2_input", "80000"}},
                                 0},
                      LayoutCase{"placeholder limits are no limits",
                                 {{kChip + "name", "nvme"},
                                  {kChip + "temp1_input", "70000"},
                                  {kChip + "temp1_max", "65261850"},
                                  {kChip + "temp1_crit", "-273150"}},
                                 0},
                      LayoutCase{"a sata drive is not read",
                                 {{kChip + "name", "drivetemp"},
                                  {kChip + "temp1_input", "70000"},
                                  {kChip + "temp1_max", "60000"},
                                  {kChip + "temp1_crit", "70000"}},
                                 0},
                      LayoutCase{"a zone's hwmon mirror is no second sensor",
                                 {{kZone + "type", "cpu-thermal"},
                                  {kZone + "temp", "60000"},
                                  {kZone + "trip_point_0_type", "critical"},
                                  {kZone + "trip_point_0_temp", "95000"},
                                  {kChip + "name", "cpu_thermal"},
                                  {kChip + "temp1_input", "99000"},
                                  {kChip + "temp1_crit", "95000"}},
                                 0},
                      LayoutCase{"the battery's temperature is in tenths of a degree",
                                 {{kBattery + "type", "Battery"},
                                  {kBattery + "scope", "System"},
                                  {kBattery + "temp", "512"}},
                                 2},
                      LayoutCase{"the battery's own limit counts",
                                 {{kBattery + "type", "Battery"},
                                  {kBattery + "temp", "455"},
                                  {kBattery + "temp_max", "450"}},
                                 2},
                      LayoutCase{"a battery a few degrees below its limit is warm",
                                 {{kBattery + "type", "Battery"}, {kBattery + "temp", "470"}},
                                 1},
                      LayoutCase{"a peripheral's battery is not the machine's",
                                 {{kBattery + "type", "Battery"},
                                  {kBattery + "scope", "Device"},
                                  {kBattery + "temp", "600"}},
                                 0},
                      LayoutCase{"a battery's hwmon mirror is no second sensor",
                                 {{kBattery + "type", "Battery"},
                                  {kBattery + "temp", "300"},
                                  {kChip1 + "name", "BAT0"},
                                  {kChip1 + "temp1_input", "99000"},
                                  {kChip1 + "temp1_max", "60000"}},
                                 0}),
    testing::caseName<LayoutCase>);

}  // namespace
}  // namespace roduvera

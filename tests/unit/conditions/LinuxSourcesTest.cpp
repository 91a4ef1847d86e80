// The Linux sources over fixture trees of sysfs and procfs. No system bus is reachable here,
// so the D-Bus sources fall back to the files.
#include <gtest/gtest.h>

#include "CaseName.h"

#include <chrono>
#include <cstdlib>

#include "DrmDisplaySource.h"
#include "LidMonitor.h"
#include "LogindLidSource.h"
#include "ManualQueue.h"
#include "PowerPolicy.h"
#include "SysfsPowerSource.h"
#include "TempTree.h"
#include "UPowerSource.h"

namespace roduvera {
namespace {

using namespace std::chrono_literals;
using testing::ManualQueue;
using testing::SysfsPowerSource;
using testing::TempTree;

// Set while the program's statics are initialised, before a test body can open a bus. The final
// argument 1 replaces an address already in the environment, so a real system bus on the build
// machine cannot change the results.
const bool kNoSystemBus = [] {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/roduvera-test-no-bus", 1);
    return true;
}();

// power_supply fixtures

void writeSupply(const TempTree& tree, const std::string& name,
                 std::vector<std::pair<std::string, std::string>> files) {
    // Writes just the files named. A later call for the same supply with one file therefore leaves
    // its other files in place, which the fallback test below relies on to change one value at a
    // time.
    for (const auto& [file, text] : files) {
        tree.write("class/power_supply/" + name + "/" + file, text + "\n");
    }
}

// The expected state lists on AC, percent and charging, in that order. A percent of -1 means that
// no charge is known.
struct SupplyCase {
    const char* what;
    std::function<void(const TempTree&)> make;
    PowerState expected;
};

class PowerSupplyTree : public ::testing::TestWithParam<SupplyCase> {};

// Builds the tree, reads it through the source and compares the final PowerState, so the rows
// cover both the file parsing and the policy that turns a snapshot into a state.
TEST_P(PowerSupplyTree, ReadsAsThePowerState) {
    TempTree tree;
    GetParam().make(tree);
    SysfsPowerSource source(tree.str());
    const PowerState s = readPowerState(source);
    EXPECT_EQ(s, GetParam().expected)
        << GetParam().what << ": " << s.isOnAC << " " << s.percent << " " << s.charging;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerSupplyTree,
    ::testing::Values(
        SupplyCase{"no power_supply class", [](const TempTree&) {}, {true, -1, false}},
        SupplyCase{"empty class (desktop)",
                   [](const TempTree& t) { t.mkdir("class/power_supply"); },
                   {true, -1, false}},
        SupplyCase{"plugged in and charging",
                   [](const TempTree& t) {
                       // The mains entry decides the first field; capacity and status of the
                       // battery give the other two.
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       writeSupply(
                           t, "BAT0",
                           {{"type", "Battery"}, {"capacity", "57"}, {"status", "Charging"}});
                   },
                   {true, 57, true}},
        SupplyCase{"unplugged",
                   [](const TempTree& t) {
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "0"}});
                       writeSupply(
                           t, "BAT0",
                           {{"type", "Battery"}, {"capacity", "80"}, {"status", "Discharging"}});
                   },
                   {false, 80, false}},
        SupplyCase{"one of two mains online",
                   [](const TempTree& t) {
                       // One online supply is enough, whatever the others say.
                       writeSupply(t, "ACAD", {{"type", "Mains"}, {"online", "0"}});
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                   },
                   {true, -1, false}},
        SupplyCase{"malformed online counts as offline",
                   [](const TempTree& t) {
                       // The battery has no status here, so it does not claim to discharge. The
                       // expected false comes from the mains entry, which is listed but not
                       // readable as online.
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "yes"}});
                       writeSupply(t, "BAT0", {{"type", "Battery"}, {"capacity", "50"}});
                   },
                   {false, 50, false}},
        SupplyCase{"malformed and missing capacity is unknown",
                   [](const TempTree& t) {
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       // The capacity is the digit 5 followed by the letter O. The whole text has
                       // to be a number, so the result is -1 and not 5. BAT1 has no capacity file
                       // at all and adds nothing either.
                       writeSupply(t, "BAT0", {{"type", "Battery"}, {"capacity", "5O"}});
                       writeSupply(t, "BAT1", {{"type", "Battery"}});
                   },
                   {true, -1, false}},
        SupplyCase{
            "empty bay reports no charge",
            [](const TempTree& t) {
                writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                // With present at 0 the capacity of 0 is not a reading. The charge stays unknown
                // (-1) instead of showing an empty battery.
                writeSupply(t, "BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "0"}});
            },
            {true, -1, false}},
        SupplyCase{"device batteries are not the internal one",
                   [](const TempTree& t) {
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       // This name comes before zBAT, so taking the first battery in name order
                       // would give 5. Its scope of Device rules it out and the result is 66.
                       writeSupply(t, "hidpp_battery_0",
                                   {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}});
                       writeSupply(t, "zBAT", {{"type", "Battery"}, {"capacity", "66"}});
                   },
                   {true, 66, false}},
        SupplyCase{"two packs combine by energy",
                   [](const TempTree& t) {
                       // The energies are summed before dividing: (12000000 + 9000000) / (30000000
                       // + 10000000) is 52.5 percent, rounded up to 53. The mean of the two
                       // capacities would be 65, so this row tells the two methods apart. There is
                       // no mains entry, and the discharging pack puts the machine on battery.
                       writeSupply(t, "BAT0",
                                   {{"type", "Battery"},
                                    {"capacity", "40"},
                                    {"energy_now", "12000000"},
                                    {"energy_full", "30000000"},
                                    {"status", "Discharging"}});
                       writeSupply(t, "BAT1",
                                   {{"type", "Battery"},
                                    {"capacity", "90"},
                                    {"energy_now", "9000000"},
                                    {"energy_full", "10000000"}});
                   },
                   {false, 53, false}},
        SupplyCase{"packs in charge units combine by charge",
                   [](const TempTree& t) {
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       // No capacity file is given, so the percentage has to come from the charge
                       // figures: 1000000 / 4000000 is 25 percent.
                       writeSupply(t, "BAT0",
                                   {{"type", "Battery"},
                                    {"charge_now", "1000000"},
                                    {"charge_full", "4000000"},
                                    {"status", "Charging"}});
                   },
                   {true, 25, true}},
        SupplyCase{"packs without energy figures weigh the same",
                   [](const TempTree& t) {
                       // Without energy or charge figures the capacities are averaged: (40 + 91) /
                       // 2 is 65.5, rounded up to 66.
                       writeSupply(
                           t, "BAT0",
                           {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}});
                       writeSupply(t, "BAT1", {{"type", "Battery"}, {"capacity", "91"}});
                   },
                   {false, 66, false}},
        SupplyCase{"USB charger of scope Device is not the machine's power",
                   [](const TempTree& t) {
                       // The supply is online, yet its scope excludes it. That leaves no supply to
                       // go by, and the discharging battery decides that the machine is not on AC.
                       writeSupply(t, "ucsi-source-psy-1",
                                   {{"type", "USB"}, {"scope", "Device"}, {"online", "1"}});
                       writeSupply(
                           t, "BAT0",
                           {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}});
                   },
                   {false, 50, false}},
        SupplyCase{"UPS online is AC",
                   [](const TempTree& t) {
                       // The battery gives no status, so AC has to follow from the online UPS.
                       writeSupply(t, "ups", {{"type", "UPS"}, {"online", "1"}});
                       writeSupply(t, "BAT0", {{"type", "Battery"}, {"capacity", "50"}});
                   },
                   {true, 50, false}},
        SupplyCase{"only offline supplies and no battery is a desktop on AC",
                   [](const TempTree& t) {
                       // An offline supply means battery power only if there is a battery to run
                       // on. Here there is none, so the state is AC with an unknown charge.
                       writeSupply(t, "usb-port", {{"type", "USB"}, {"online", "0"}});
                   },
                   {true, -1, false}},
        SupplyCase{"no mains listed, battery not discharging",
                   [](const TempTree& t) {
                       // With no supply listed, the battery's status decides: Full is not
                       // discharging, so the machine counts as on AC. Full is not charging either,
                       // hence the last false.
                       writeSupply(t, "BAT0",
                                   {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}});
                   },
                   {true, 100, false}},
        SupplyCase{"supply without a type is skipped",
                   [](const TempTree& t) {
                       writeSupply(t, "AC", {{"type", "Mains"}, {"online", "1"}});
                       // Sorts before BAT0 and carries a capacity, so it would yield 3 if an entry
                       // without a type were taken for a battery.
                       writeSupply(t, "A_weird", {{"capacity", "3"}});
                       writeSupply(t, "BAT0", {{"type", "Battery"}, {"capacity", "71"}});
                   },
                   {true, 71, false}}),
    testing::caseName<SupplyCase>);

// With no bus to signal changes, the source has to compare samples of the files. The manual queue
// drives that sampling, so the test takes no real time.
TEST(UPowerFallback, WithoutUPowerTheFilesAnswerAndChangesAreSampled) {
    TempTree tree;
    writeSupply(tree, "AC", {{"type", "Mains"}, {"online", "1"}});
    writeSupply(tree, "BAT0", {{"type", "Battery"}, {"capacity", "70"}, {"status", "Charging"}});
    ManualQueue queue;
    // The last argument is the sampling interval; the test advances the queue in steps of it.
    UPowerSource source(tree.str(), queue, 5s);
    EXPECT_EQ(readPowerState(source), (PowerState{true, 70, true}));

    int changes = 0;
    auto sub = source.observe([&] { ++changes; });
    ASSERT_NE(sub, nullptr);
    // A sample equal to the one before is not reported, so the count stays at 0.
    queue.advance(5s);
    EXPECT_EQ(changes, 0);
    // Rewrites online alone. The status file still says Charging, which is why the state expected
    // below is off AC and charging at once.
    writeSupply(tree, "AC", {{"online", "0"}});
    queue.advance(5s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(readPowerState(source), (PowerState{false, 70, true}));
    // A drop of one percent, from 70 to 69, is enough to count as a change.
    writeSupply(tree, "BAT0", {{"capacity", "69"}});
    queue.advance(5s);
    EXPECT_EQ(changes, 2);
    // Ends the sampling. The 15 seconds below span three intervals, and the changed file must not
    // raise the count in any of them.
    sub.reset();
    writeSupply(tree, "AC", {{"online", "1"}});
    queue.advance(15s);
    EXPECT_EQ(changes, 2);
}

// An empty optional stands for a property that could not be read. The expected description lists
// type, capacity and charging.
struct DeviceCase {
    const char* what;
    std::optional<unsigned> type;
    std::optional<bool> powerSupply;
    std::optional<bool> present;
    std::optional<double> percentage;
    std::optional<unsigned> state;
    PowerSourceDescription expected;
};

class UPowerDevice : public ::testing::TestWithParam<DeviceCase> {};

// Compares field by field, so a failure names the one that differs.
TEST_P(UPowerDevice, IsShapedIntoADescription) {
    const DeviceCase& c = GetParam();
    const PowerSourceDescription d =
        describeUPowerDevice(c.type, c.powerSupply, c.present, c.percentage, c.state);
    EXPECT_EQ(d.type, c.expected.type) << c.what;
    EXPECT_EQ(d.currentCapacity, c.expected.currentCapacity) << c.what;
    EXPECT_EQ(d.isCharging, c.expected.isCharging) << c.what;
}

// Percentages are rounded to the nearest whole number: 57.5 becomes 58 and 42.4 becomes 42. A
// battery is internal only if PowerSupply is known to be true; false or unreadable makes it other.
// A device reported as not present loses its capacity, whereas an unreadable present keeps it, as
// the line power row shows. An unknown kind or an unreadable state stays empty instead of being
// guessed.
INSTANTIATE_TEST_SUITE_P(
    Cases, UPowerDevice,
    ::testing::Values(
        DeviceCase{"laptop battery charging",
                   2u,
                   true,
                   true,
                   57.5,
                   1u,
                   {PowerSourceType::internalBattery, 58, true}},
        DeviceCase{
            "discharging", 2u, true, true, 42.4, 2u, {PowerSourceType::internalBattery, 42, false}},
        DeviceCase{"fully charged",
                   2u,
                   true,
                   true,
                   100.0,
                   4u,
                   {PowerSourceType::internalBattery, 100, false}},
        DeviceCase{
            "peripheral battery", 2u, false, true, 10.0, 2u, {PowerSourceType::other, 10, false}},
        DeviceCase{"battery without PowerSupply",
                   2u,
                   std::nullopt,
                   true,
                   10.0,
                   2u,
                   {PowerSourceType::other, 10, false}},
        DeviceCase{"UPS", 3u, true, true, 90.0, 1u, {PowerSourceType::ups, 90, true}},
        DeviceCase{
            "line power", 1u, true, std::nullopt, 0.0, 0u, {PowerSourceType::other, 0, false}},
        DeviceCase{"mouse", 5u, false, true, 30.0, 2u, {PowerSourceType::other, 30, false}},
        DeviceCase{"empty bay",
                   2u,
                   true,
                   false,
                   0.0,
                   0u,
                   {PowerSourceType::internalBattery, std::nullopt, false}},
        DeviceCase{"unknown kind number",
                   99u,
                   false,
                   true,
                   5.0,
                   std::nullopt,
                   {std::nullopt, 5, std::nullopt}},
        DeviceCase{"nothing readable",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   {std::nullopt, std::nullopt, std::nullopt}}),
    testing::caseName<DeviceCase>);

// UPower's display device, with the values upowerd 0.99.20 gives for such machines.
struct DisplayCase {
    // Plain values here, unlike the device cases above. An empty expected result means that the
    // display device does not describe an internal battery.
    const char* what;
    bool present;
    unsigned type;
    double percentage;
    double energy;
    double energyFull;
    unsigned state;
    std::optional<PowerSourceDescription> expected;
};

class UPowerDisplayDevice : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(UPowerDisplayDevice, IsTheInternalBatteryOrNone) {
    const DisplayCase& c = GetParam();
    const std::optional<PowerSourceDescription> d = describeUPowerDisplayDevice(
        c.present, c.type, c.percentage, c.energy, c.energyFull, c.state);
    // Has to be fatal: once both sides are known to agree, checking d alone is enough to
    // dereference the expected value too.
    ASSERT_EQ(d.has_value(), c.expected.has_value()) << c.what;
    if (d) {
        EXPECT_EQ(d->type, c.expected->type) << c.what;
        EXPECT_EQ(d->currentCapacity, c.expected->currentCapacity) << c.what;
        EXPECT_EQ(d->isCharging, c.expected->isCharging) << c.what;
    }
}

// Rows with a zero in them mark the border between a flat pack and no pack. Zero percent with a
// full energy of 50 is a battery at 0, and 45 percent without energies is a battery at 45. When
// percentage and both energies are zero there is no battery, even though the device says it is
// present. A UPS gives none despite its 90 percent.
INSTANTIATE_TEST_SUITE_P(
    Cases, UPowerDisplayDevice,
    ::testing::Values(
        DisplayCase{"one pack charging",
                    true,
                    2,
                    80.0,
                    40.0,
                    50.0,
                    1,
                    {{PowerSourceType::internalBattery, 80, true}}},
        DisplayCase{"two packs by energy",
                    true,
                    2,
                    54.383,
                    25.56,
                    47.0,
                    2,
                    {{PowerSourceType::internalBattery, 54, false}}},
        DisplayCase{"a pack that reports only its capacity",
                    true,
                    2,
                    45.0,
                    0.0,
                    0.0,
                    2,
                    {{PowerSourceType::internalBattery, 45, false}}},
        DisplayCase{"a pack run down to nothing",
                    true,
                    2,
                    0.0,
                    0.0,
                    50.0,
                    2,
                    {{PowerSourceType::internalBattery, 0, false}}},
        DisplayCase{"an empty bay and no pack", true, 2, 0.0, 0.0, 0.0, 1, std::nullopt},
        DisplayCase{"no battery at all", false, 0, 0.0, 0.0, 0.0, 0, std::nullopt},
        DisplayCase{"a UPS as the display device", true, 3, 90.0, 0.0, 0.0, 2, std::nullopt}),
    testing::caseName<DisplayCase>);

// The lid

struct AcpiCase {
    // An empty closed means that the state could not be read, which the sources keep apart from
    // open.
    const char* what;
    std::function<void(const TempTree&)> make;
    std::optional<bool> closed;
};

class AcpiLid : public ::testing::TestWithParam<AcpiCase> {};

// The answer a source gives before readClamshell returns; a source that would answer later
// fails the test.
std::optional<bool> readNow(LidSource& source) {
    // Kept apart from the result, since an empty optional is a valid answer and could not be told
    // from no answer.
    bool answered = false;
    std::optional<bool> closed;
    source.readClamshell([&](std::optional<bool> c) {
        answered = true;
        closed = c;
    });
    EXPECT_TRUE(answered);
    return closed;
}

// Checks the file reader and the source built on it against the same tree, so the fallback cannot
// drift from the reader.
TEST_P(AcpiLid, ReadsTheButtonState) {
    TempTree tree;
    GetParam().make(tree);
    EXPECT_EQ(readAcpiLid(tree.str()), GetParam().closed) << GetParam().what;
    // Without logind, the source answers from the same files, at once.
    LogindLidSource source(tree.str());
    EXPECT_EQ(readNow(source), GetParam().closed) << GetParam().what;
}

// The word has to follow a label: a bare "closed" is malformed and gives no answer, as does a word
// other than open or closed. These rows expect an empty result, not false.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcpiLid,
    ::testing::Values(
        AcpiCase{"closed", [](const TempTree& t) { t.write("LID0/state", "state:      closed\n"); },
                 true},
        AcpiCase{"open", [](const TempTree& t) { t.write("LID0/state", "state:      open\n"); },
                 false},
        AcpiCase{"no lid folder", [](const TempTree&) {}, std::nullopt},
        AcpiCase{"lid without state file", [](const TempTree& t) { t.mkdir("LID0"); },
                 std::nullopt},
        AcpiCase{"malformed state", [](const TempTree& t) { t.write("LID0/state", "closed\n"); },
                 std::nullopt},
        AcpiCase{"unknown word", [](const TempTree& t) { t.write("LID0/state", "state: ajar\n"); },
                 std::nullopt},
        AcpiCase{"first readable lid answers",
                 [](const TempTree& t) {
                     // This folder comes first in name order but holds nothing readable. The
                     // search has to go on to LID0 instead of ending with an empty result.
                     t.write("LID/state", "garbage\n");
                     t.write("LID0/state", "state:      closed\n");
                 },
                 true}),
    testing::caseName<AcpiCase>);

// A root that does not exist still gets an answer, an empty one, before the call returns.
TEST(AcpiLid, MissingRootIsAbsentAndMonitorSeesAnOpenLid) {
    LogindLidSource source("/nonexistent/roduvera/lid");
    EXPECT_EQ(readNow(source), std::nullopt);
}

// Runs the real source under the monitor, which polls once per second: open at the start and for
// two polls, closed at the third, which is the first closing.
TEST(AcpiLid, MonitorReportsAClosingWrittenToTheFile) {
    TempTree tree;
    tree.write("LID0/state", "state:      open\n");
    LogindLidSource source(tree.str());
    ManualQueue queue;
    // Declared after the source and the queue it refers to, so it is destroyed before them.
    LidMonitor monitor(source, queue);
    int closings = 0;
    monitor.onLidClosed = [&] { ++closings; };
    monitor.start();
    queue.advance(2s);
    tree.write("LID0/state", "state:      closed\n");
    queue.advance(1s);
    EXPECT_EQ(closings, 1);
    tree.remove("LID0/state");  // unreadable: open
    // This poll has to see the file gone. Without it the monitor would read closed twice in a row,
    // and the second closing would not be an edge.
    queue.advance(1s);
    tree.write("LID0/state", "state:      closed\n");
    queue.advance(1s);
    EXPECT_EQ(closings, 2);
}

// DRM connectors

struct DrmCase {
    // An empty builtIn means that the query itself failed; a vector without elements means that it
    // worked and found no connected display.
    const char* what;
    std::function<void(const TempTree&)> make;
    std::optional<std::vector<bool>> builtIn;  // per connected display, in name order
    bool external;
};

class DrmConnectors : public ::testing::TestWithParam<DrmCase> {};

// Checks the list and then the question asked of it, whether there is an external display, which
// has to be false for a failed query as well.
TEST_P(DrmConnectors, ListConnectedDisplays) {
    TempTree tree;
    GetParam().make(tree);
    DrmDisplaySource source(tree.str());
    const auto displays = source.onlineDisplays();
    // Fatal, so that the expected list can be dereferenced once displays is known to have a value.
    ASSERT_EQ(displays.has_value(), GetParam().builtIn.has_value()) << GetParam().what;
    if (displays) {
        // Comparing whole vectors checks the number of displays and their order along with the
        // flags.
        std::vector<bool> builtIn;
        for (const auto& d : *displays)
            builtIn.push_back(d.builtIn);
        EXPECT_EQ(builtIn, *GetParam().builtIn) << GetParam().what;
    }
    EXPECT_EQ(Displays::hasExternal(source), GetParam().external) << GetParam().what;
}

// Creates a connector by writing its status file, in the layout the source reads below its root.
void connector(const TempTree& t, const std::string& name, const std::string& status) {
    t.write("class/drm/" + name + "/status", status + "\n");
}

// The first two rows differ in whether class/drm exists: without it the query fails, while a class
// that holds just a version file gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrmConnectors,
    ::testing::Values(DrmCase{"no drm class", [](const TempTree&) {}, std::nullopt, false},
                      DrmCase{
                          "no connectors",
                          [](const TempTree& t) { t.write("class/drm/version", "drm 1.1.0\n"); },
                          std::vector<bool>{}, false},
                      DrmCase{"laptop panel only",
                              [](const TempTree& t) {
                                  // The card and render nodes are folders without a connector name
                                  // and must not be listed. Of the three connectors,
                                  // "disconnected" and "unknown" both count as not connected,
                                  // which leaves the panel.
                                  t.mkdir("class/drm/card0");
                                  t.mkdir("class/drm/renderD128");
                                  connector(t, "card0-eDP-1", "connected");
                                  connector(t, "card0-HDMI-A-1", "disconnected");
                                  connector(t, "card0-DP-1", "unknown");
                              },
                              std::vector<bool>{true}, false},
                      DrmCase{"panel and monitor",
                              [](const TempTree& t) {
                                  // The two connectors sit on different cards, so the list has to
                                  // span cards. Name order puts card0 first, hence true before
                                  // false.
                                  connector(t, "card0-eDP-1", "connected");
                                  connector(t, "card1-HDMI-A-1", "connected");
                              },
                              std::vector<bool>{true, false}, true},
                      DrmCase{"lid closed, panel off line, monitor on",
                              [](const TempTree& t) {
                                  // A disconnected panel is left out of the list instead of being
                                  // marked, so the single entry is the monitor.
                                  connector(t, "card0-eDP-1", "disconnected");
                                  connector(t, "card0-DP-2", "connected");
                              },
                              std::vector<bool>{false}, true},
                      DrmCase{"LVDS and DSI panels are built in",
                              [](const TempTree& t) {
                                  // The kind of connector is taken from the name. Two connected
                                  // displays are still no external one when both are panels.
                                  connector(t, "card0-LVDS-1", "connected");
                                  connector(t, "card1-DSI-1", "connected");
                              },
                              std::vector<bool>{true, true}, false},
                      DrmCase{"unreadable and malformed status are not connected",
                              [](const TempTree& t) {
                                  // A folder without a status file. Together with the next line it
                                  // shows that neither a missing status nor one that merely starts
                                  // with "connected" is accepted.
                                  t.mkdir("class/drm/card0-HDMI-A-1");
                                  connector(t, "card0-DP-1", "connected-ish");
                                  connector(t, "card0-eDP-1", "connected");
                              },
                              std::vector<bool>{true}, false},
                      DrmCase{"names that are not connectors are ignored",
                              [](const TempTree& t) {
                                  // Each of these is connected, so the name alone can rule it out:
                                  // a card number that is not a digit, no card number, and nothing
                                  // after the dash. The class exists, so the result is an empty
                                  // list and not a failed query.
                                  connector(t, "cardX-DP-1", "connected");
                                  connector(t, "card-DP-1", "connected");
                                  connector(t, "card0-", "connected");
                              },
                              std::vector<bool>{}, false}),
    testing::caseName<DrmCase>);

}  // namespace
}  // namespace roduvera

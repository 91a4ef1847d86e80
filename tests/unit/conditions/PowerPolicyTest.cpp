/*
 * Checks when the power state forbids arming or calls for disarming, and with which words. The
 * rule is tested in three layers: disarmReason on plain values, readPowerState turning a snapshot
 * of power sources into one state, and a PowerPolicy that joins both with the settings. In the
 * last layer a test sets the fake source and the in-memory defaults, then asks the policy directly
 * or lets a change of the source reach onViolation. The policy is built once per test, yet it has
 * to follow later edits of the source and the defaults, because the tests change both between
 * questions.
 */
#include <gtest/gtest.h>

#include "CaseName.h"

#include "FakePowerSource.h"
#include "ManualQueue.h"
#include "MemoryDefaults.h"
#include "PowerPolicy.h"
#include "Settings.h"

namespace roduvera {
namespace {

using testing::FakePowerSource;

// The clause that disarmReason returns and onViolation receives. The sentence below is what
// armingAllowed gives for the same state, so one condition has two wordings.
constexpr const char* kUnplugged = "it was unplugged from power";
constexpr const char* kOnBatterySentence =
    "Your laptop is on battery. Plug it in, or turn on \u201CKeep going on battery power\u201D in "
    "Settings.";

// Inputs of the pure rule and its result. A percent of -1 stands for an unknown charge, and an
// empty reason means there is no cause to disarm.
struct DisarmCase {
    const char* what;
    bool onAC;
    int percent;
    bool allowOnBattery;
    int floor;
    std::optional<std::string> reason;
};

class DisarmRule : public ::testing::TestWithParam<DisarmCase> {};

TEST_P(DisarmRule, GivesTheReasonOfTheTable) {
    const DisarmCase& c = GetParam();
    // Compares the optionals whole, so a reason where none is due fails just as a missing or
    // misworded one does.
    EXPECT_EQ(PowerPolicy::disarmReason(c.onAC, c.percent, c.allowOnBattery, c.floor), c.reason)
        << c.what;
}

// Being unplugged is judged before the floor: at 5% with a floor of 20 the reason is still the
// missing power. The floor is a strict limit, so 20 against 20 passes and 19 trips. Floors of 0
// and -5 cannot trip, as no known charge lies below them. An unknown charge needs its own
// exception, since -1 would otherwise count as below 20 or 500. The floor is not clamped either:
// 101 trips at a full 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisarmRule,
    ::testing::Values(
        DisarmCase{"unplugged, battery not allowed", false, 80, false, 20, kUnplugged},
        DisarmCase{"on AC, battery not allowed", true, 80, false, 20, std::nullopt},
        DisarmCase{"unplugged wins over the floor", false, 5, false, 20, kUnplugged},
        DisarmCase{"floor applies on AC", true, 15, false, 20,
                   "the battery reached your 20% limit"},
        DisarmCase{"floor applies on battery", false, 15, true, 20,
                   "the battery reached your 20% limit"},
        DisarmCase{"at the floor passes", false, 20, true, 20, std::nullopt},
        DisarmCase{"one below trips", false, 19, true, 20, "the battery reached your 20% limit"},
        DisarmCase{"unknown charge never trips", true, -1, true, 20, std::nullopt},
        DisarmCase{"unknown charge, huge floor", true, -1, true, 500, std::nullopt},
        DisarmCase{"floor zero never trips", false, 0, true, 0, std::nullopt},
        DisarmCase{"negative floor never trips", true, 0, true, -5, std::nullopt},
        DisarmCase{"floor above 100 trips at full", true, 100, true, 101,
                   "the battery reached your 101% limit"},
        DisarmCase{"floor written as given", true, 30, true, 35,
                   "the battery reached your 35% limit"},
        DisarmCase{"allowed on battery above floor", false, 80, true, 20, std::nullopt}),
    testing::caseName<DisarmCase>);

// One snapshot and the state it must become. The expected values are given in the order isOnAC,
// percent, charging.
struct ReadCase {
    const char* what;
    std::optional<PowerSnapshot> snapshot;
    PowerState expected;
};

// Each part is optional on its own, so a case can leave out the type, the capacity or the charging
// flag separately.
PowerSourceDescription desc(std::optional<PowerSourceType> type, std::optional<long> capacity,
                            std::optional<bool> charging) {
    return PowerSourceDescription{std::move(type), capacity, charging};
}

// Keeps two kinds of absence apart: the outer optional is a list that could not be had, as opposed
// to an empty one, and an optional inside the list is a source without a description.
PowerSnapshot snap(std::optional<ProvidingType> providing,
                   std::optional<std::vector<std::optional<PowerSourceDescription>>> sources) {
    return PowerSnapshot{std::move(providing), std::move(sources)};
}

using Sources = std::vector<std::optional<PowerSourceDescription>>;

class ReadPowerState : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPowerState, ShapesTheSnapshot) {
    FakePowerSource source;
    source.current = GetParam().snapshot;
    const PowerState s = readPowerState(source);
    EXPECT_EQ(s.isOnAC, GetParam().expected.isOnAC) << GetParam().what;
    EXPECT_EQ(s.percent, GetParam().expected.percent) << GetParam().what;
    EXPECT_EQ(s.charging, GetParam().expected.charging) << GetParam().what;
}

// Missing facts fall back to values that trip no rule: no snapshot gives AC, -1 and not charging.
// The first internal battery in list order decides alone, so 30 and 70 give 30, neither 70 nor the
// mean of 50. A UPS is passed over even when it comes first or is the only source. The providing
// type is judged apart from the list, which is why battery with no list still reads as not on AC.
// A capacity of 104 is passed on without clamping.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPowerState,
    ::testing::Values(
        ReadCase{"no information", std::nullopt, {true, -1, false}},
        ReadCase{"no list", snap(ProvidingType::battery, std::nullopt), {false, -1, false}},
        ReadCase{"empty list", snap(ProvidingType::ac, Sources{}), {true, -1, false}},
        ReadCase{"unreadable providing type counts as AC",
                 snap(std::nullopt, Sources{desc(PowerSourceType::internalBattery, 50, false)}),
                 {true, 50, false}},
        ReadCase{"UPS then battery reads the battery",
                 snap(ProvidingType::battery,
                      Sources{desc(PowerSourceType::ups, 90, true),
                              desc(PowerSourceType::internalBattery, 42, false)}),
                 {false, 42, false}},
        ReadCase{
            "two batteries read the first",
            snap(ProvidingType::ac, Sources{desc(PowerSourceType::internalBattery, 30, true),
                                            desc(PowerSourceType::internalBattery, 70, false)}),
            {true, 30, true}},
        ReadCase{"sources without a description or a type are skipped",
                 snap(ProvidingType::ac, Sources{std::nullopt, desc(std::nullopt, 10, true),
                                                 desc(PowerSourceType::internalBattery, 64, true)}),
                 {true, 64, true}},
        ReadCase{"battery without capacity or charging",
                 snap(ProvidingType::battery,
                      Sources{desc(PowerSourceType::internalBattery, std::nullopt, std::nullopt)}),
                 {false, -1, false}},
        ReadCase{
            "capacity used unchanged",
            snap(ProvidingType::ac, Sources{desc(PowerSourceType::internalBattery, 104, false)}),
            {true, 104, false}},
        ReadCase{"no internal battery",
                 snap(ProvidingType::ac, Sources{desc(PowerSourceType::ups, 12, false)}),
                 {true, -1, false}},
        // Only ac is AC; the battery is the one other providing type.
        ReadCase{"other providing types are not AC",
                 snap(ProvidingType::battery,
                      Sources{desc(PowerSourceType::internalBattery, 80, false)}),
                 {false, 80, false}}),
    testing::caseName<ReadCase>);

// Members are built in the order written and destroyed in reverse: defaults needs queue, and
// policy needs source and defaults, so policy has to come after them.
class PowerPolicyTest : public ::testing::Test {
  protected:
    // The tests rely on the registered values where they set none: battery power not allowed and a
    // floor of 20%.
    PowerPolicyTest() { Settings::registerDefaults(defaults); }

    testing::ManualQueue queue;
    testing::MemoryDefaults defaults{queue};
    FakePowerSource source;
    PowerPolicy policy{source, defaults};
    std::vector<std::string> violations;
};

TEST_F(PowerPolicyTest, ArmingOnBatteryIsRefusedEvenAtFullCharge) {
    // At 100% the floor cannot be the cause, so the refusal comes from the battery rule alone.
    source.current = FakePowerSource::battery(100);
    EXPECT_EQ(policy.armingAllowed(),
              std::make_pair(false, std::optional<std::string>(kOnBatterySentence)));
}

TEST_F(PowerPolicyTest, ArmingBelowTheFloorNamesTheFloor) {
    // Lifts the battery rule, which would otherwise answer first and hide the floor.
    defaults.setBool(Settings::Key::allowOnBattery, true);
    source.current = FakePowerSource::battery(5);
    EXPECT_EQ(policy.armingAllowed(),
              std::make_pair(false, std::optional<std::string>(
                                        "Battery is below 20%. Charge up a bit, then try again.")));
    // On AC too, with the floor the user chose.
    defaults.setInteger(Settings::Key::batteryFloorPercent, 35);
    source.current = FakePowerSource::mains(34);
    EXPECT_EQ(policy.armingAllowed().second,
              "Battery is below 35%. Charge up a bit, then try again.");
}

TEST_F(PowerPolicyTest, ArmingAllowedComesWithoutReason) {
    // Exactly at the default floor of 20, which still passes. The missing snapshot after it reads
    // as AC with an unknown charge, so neither rule applies there.
    source.current = FakePowerSource::mains(20);
    EXPECT_EQ(policy.armingAllowed(), std::make_pair(true, std::optional<std::string>()));
    source.current = std::nullopt;  // no power information at all
    EXPECT_EQ(policy.armingAllowed(), std::make_pair(true, std::optional<std::string>()));
    defaults.setBool(Settings::Key::allowOnBattery, true);
    source.current = FakePowerSource::battery(90);
    EXPECT_EQ(policy.armingAllowed(), std::make_pair(true, std::optional<std::string>()));
}

// This overload takes the charge and the settings from its arguments at each call. The source
// stays at 90 on battery throughout: the first reason goes once battery power is allowed, and a
// floor of 95 then brings the second.
TEST_F(PowerPolicyTest, DisarmReasonReadsSourceAndSettings) {
    source.current = FakePowerSource::battery(90);
    EXPECT_EQ(PowerPolicy::disarmReason(source, defaults), kUnplugged);
    defaults.setBool(Settings::Key::allowOnBattery, true);
    EXPECT_EQ(PowerPolicy::disarmReason(source, defaults), std::nullopt);
    defaults.setInteger(Settings::Key::batteryFloorPercent, 95);
    EXPECT_EQ(PowerPolicy::disarmReason(source, defaults), "the battery reached your 95% limit");
}

TEST_F(PowerPolicyTest, MonitoringReportsEveryChangeWhileViolatedAndNothingAfterStop) {
    policy.onViolation = [this](const std::string& r) { violations.push_back(r); };
    source.current = FakePowerSource::mains(80);
    policy.startMonitoring();
    // Starting twice must not subscribe twice, or each change would be reported two times.
    policy.startMonitoring();
    EXPECT_EQ(source.observers.subscriptions, 1);
    EXPECT_TRUE(policy.isMonitoring());

    source.change(FakePowerSource::mains(79));  // no violation
    EXPECT_TRUE(violations.empty());
    source.change(FakePowerSource::battery(79));
    source.change(FakePowerSource::battery(78));
    // The second change, from 79 to 78, is reported again although the reason is the same: reports
    // follow each change during a violation, not only its beginning.
    EXPECT_EQ(violations, (std::vector<std::string>{kUnplugged, kUnplugged}));

    policy.stopMonitoring();
    // A second stop has to be harmless.
    policy.stopMonitoring();
    EXPECT_FALSE(policy.isMonitoring());
    EXPECT_EQ(source.observers.live(), 0u);
    source.change(FakePowerSource::battery(50));
    EXPECT_EQ(violations.size(), 2u);
}

// The handler ends the subscription while its own notification is still being delivered, so
// delivery must survive losing the observer it is calling. The change to 80 is reported and the
// one to 70 reaches nobody.
TEST_F(PowerPolicyTest, HandlerMayStopMonitoringFromInsideTheNotification) {
    policy.onViolation = [this](const std::string& r) {
        violations.push_back(r);
        policy.stopMonitoring();
    };
    source.current = FakePowerSource::mains(80);
    policy.startMonitoring();
    source.change(FakePowerSource::battery(80));
    source.change(FakePowerSource::battery(70));
    EXPECT_EQ(violations, std::vector<std::string>{kUnplugged});
}

TEST_F(PowerPolicyTest, ViolationWithoutCallbackIsDropped) {
    source.current = FakePowerSource::mains(80);
    policy.startMonitoring();
    source.change(FakePowerSource::battery(80));  // must not crash
    // A violation with no one to tell does not end the monitoring.
    EXPECT_TRUE(policy.isMonitoring());
}

// A state reached without a notification, as at the end of arming.
TEST_F(PowerPolicyTest, ReevaluatingReportsAViolationThatCameWithoutAChange) {
    policy.reevaluate();  // no callback: nothing to call
    policy.onViolation = [this](const std::string& r) { violations.push_back(r); };
    source.current = FakePowerSource::mains(80);
    policy.reevaluate();
    EXPECT_TRUE(violations.empty());
    // Sets the state without announcing it, so only reevaluate can find the violation.
    source.current = FakePowerSource::battery(80);
    policy.reevaluate();
    EXPECT_EQ(source.observers.live(), 0u) << "it starts no monitoring";
    policy.startMonitoring();
    policy.reevaluate();  // monitoring or not
    // One report for each reevaluate on battery. startMonitoring adds none of its own, though the
    // violation already stands when it is called.
    EXPECT_EQ(violations, (std::vector<std::string>{kUnplugged, kUnplugged}));
}

// When the source cannot notify, starting leaves the policy unmonitored without an error, and
// callers learn of it only through isMonitoring. Stopping afterwards must still be harmless.
TEST_F(PowerPolicyTest, WithoutNotificationsMonitoringSilentlyStaysOff) {
    source.notificationsAvailable = false;
    policy.startMonitoring();
    EXPECT_FALSE(policy.isMonitoring());
    policy.stopMonitoring();
}

}  // namespace
}  // namespace roduvera

/*
 * Runs the whole application on fakes and checks how keep-awake is turned on and off: approval,
 * power policy, the helper's replies, disarming by the user, by the guards, by quitting and by
 * uninstalling, and what a closing lid does. Requests to the helper are answered by a responder
 * that a test can replace; an empty result leaves a request open until answerOldest or a time
 * limit ends it. Time passes when a test advances the queue. Conditions that the application
 * should find at its start are set before launch, and later ones are set or sent afterwards.
 */
#include <gtest/gtest.h>

#include "CaseName.h"
#include "Harness.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;
using namespace std::chrono_literals;

constexpr auto kSystem = PowerAssertions::IdleSleep::system;
constexpr auto kDisplay = PowerAssertions::IdleSleep::display;

// Launches with default settings and an earlier approval. Tests that need other settings, power or
// heat at launch make their own Harness, because SetUp has already launched this one.
class Arming : public ::testing::Test {
  protected:
    void SetUp() override {
        h.approvedBefore();
        h.launch();
    }
    Harness h;
};

TEST_F(Arming, ASuccessfulRequestTurnsEverythingOn) {
    h.armNow();

    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(h.armRequests(), 1u);
    EXPECT_TRUE(h.assertions.holds(kSystem));
    EXPECT_FALSE(h.assertions.holds(kDisplay)) << "keepScreenOnLidOpen is off by default";
    EXPECT_EQ(h.power.observers.live(), 1u) << "the power monitor runs";
    EXPECT_TRUE(h.toggle().checked);
    EXPECT_EQ(h.statusLine().title, "On — you can close the lid");
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Coloured);
    EXPECT_TRUE(h.alerts.shown.empty());
    // A success closes preparing even though nothing else was called on it; a plain refusal,
    // tested further down, leaves this list empty.
    EXPECT_EQ(h.preparing.calls, std::vector<std::string>{"close"});
}

TEST_F(Arming, NothingChangesUntilTheHelperAnswers) {
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    h.armNow();
    // The request to arm is not given up within this minute, unlike a user's disarm, which ends
    // after two seconds without an answer. The late reply below still arms.
    h.queue.advance(60s);
    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Template);

    h.helper.answerOldest(okReply());
    h.queue.runReady();
    EXPECT_TRUE(h.app->armed());
}

// The first two fields are the settings, the last two say which assertions they should lead to.
struct AssertionCase {
    bool keepAwakeLidOpen;
    bool keepScreenOnLidOpen;
    bool system;
    bool display;
};

class ArmingAssertions : public ::testing::TestWithParam<AssertionCase> {};

TEST_P(ArmingAssertions, FollowTheTwoLidOpenSettings) {
    const AssertionCase& c = GetParam();
    Harness h;
    h.approvedBefore();
    // preset is used before launch; the tests call setBool afterwards, when the running
    // application is meant to react to the change.
    h.defaults.preset("keepAwakeLidOpen", c.keepAwakeLidOpen);
    h.defaults.preset("keepScreenOnLidOpen", c.keepScreenOnLidOpen);
    h.launch();
    h.armNow();
    EXPECT_EQ(h.assertions.holds(kSystem), c.system);
    EXPECT_EQ(h.assertions.holds(kDisplay), c.display);
}

INSTANTIATE_TEST_SUITE_P(Settings, ArmingAssertions,
                         ::testing::Values(AssertionCase{true, false, true, false},
                                           AssertionCase{true, true, true, true},
                                           // The screen setting counts only with the first.
                                           AssertionCase{false, true, false, false},
                                           AssertionCase{false, false, false, false}),
                         [](const auto& info) {
                             // The third case, for example, has the text sleep_screenOn.
                             return caseName(
                                 info.index,
                                 std::string(info.param.keepAwakeLidOpen ? "keepAwake" : "sleep") +
                                     (info.param.keepScreenOnLidOpen ? "_screenOn" : "_screenOff"));
                         });

TEST(ArmingApproval, NeverApprovedAndNotEnabledRegistersAndOnboardsInsteadOfArming) {
    Harness h;
    h.services.currentStatus = ServiceStatus::notRegistered;
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;
    h.launch();
    // Launching can itself register and show the onboarding, so both counts are taken after it and
    // only the difference is checked.
    const int registers = h.services.registers;
    const int shows = h.onboarding.shows;
    // The registration was removed meanwhile.
    h.services.currentStatus = ServiceStatus::notRegistered;

    // The menu shows the toggle disabled in this state; the action itself must still refuse.
    h.toggle().action();
    h.queue.runReady();

    EXPECT_EQ(h.services.registers, registers + 1) << "ensureRegistered registers again";
    EXPECT_EQ(h.onboarding.shows, shows + 1);
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep), 0u);
    EXPECT_TRUE(h.alerts.shown.empty());
}

TEST(ArmingApproval, ApprovedOnceGoesToTheHelperEvenWhenTheRegistrationIsNotEnabled) {
    Harness h;
    h.defaults.preset(kSeenWelcome, true);
    // The remembered approval outweighs the current status. In the test above, without it, the
    // same action led to the onboarding; here the request goes to the helper, which has the last
    // word.
    h.defaults.preset(kHelperApprovedOnce, true);
    h.services.currentStatus = ServiceStatus::requiresApproval;
    h.launch();

    h.toggle().action();  // the menu shows it disabled; the action itself still decides
    h.queue.runReady();

    EXPECT_EQ(h.armRequests(), 1u);
    EXPECT_EQ(h.onboarding.shows, 0);
}

// Power policy refusal

struct RefusalCase {
    const char* name;
    std::optional<PowerSnapshot> power;
    bool allowOnBattery;
    std::optional<std::optional<std::string>> rule;  // set: a policy of its own
    const char* text;
};

class PolicyRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PolicyRefusal, LogsAlertsAndSendsNothing) {
    const RefusalCase& c = GetParam();
    Harness h;
    h.approvedBefore();
    h.power.current = c.power;
    h.defaults.preset("allowOnBattery", c.allowOnBattery);
    if (c.rule) {
        // An outer value replaces the policy by one that refuses whatever the power is, and the
        // inner value is the reason it gives. With an empty inner value the alert has to fall back
        // on a text of its own.
        h.armingRule = [reason = *c.rule] { return std::make_pair(false, reason); };
    }
    h.launch();
    // The answer is queued before arming, because the alert is shown and answered while armNow
    // runs. This one must not open the settings window.
    h.alerts.answers = {1001};  // "OK"

    h.armNow();

    const std::string text = c.text;
    EXPECT_EQ(h.log.count("[roduvera] Can’t turn on yet: " + text), 1u);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "Can’t turn on yet");
    EXPECT_EQ(h.alerts.shown[0].informative, text);
    EXPECT_EQ(h.alerts.shown[0].buttons, (std::vector<std::string>{"Open Settings…", "OK"}));
    // The alert is the very next journal entry after the activation, so the application is in
    // front when it appears.
    EXPECT_EQ(h.journal.indexOf("shell.activate") + 1,
              h.journal.indexOf("alert Can’t turn on yet"));
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep), 0u);
    EXPECT_EQ(h.settingsWindow.shows, 0);
    EXPECT_FALSE(h.app->armed());
}

// A full battery is refused because battery use is off. 15% on mains is refused because the 20%
// floor applies even when plugged in. The last case has good power and fails only by its own rule,
// so its text is the fallback.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PolicyRefusal,
    ::testing::Values(
        RefusalCase{"OnBattery", FakePowerSource::battery(100), false, std::nullopt,
                    "Your laptop is on battery. Plug it in, or turn on “Keep going on battery "
                    "power” in Settings."},
        RefusalCase{"BelowFloorOnMains", FakePowerSource::mains(15), false, std::nullopt,
                    "Battery is below 20%. Charge up a bit, then try again."},
        RefusalCase{"WithoutReason", FakePowerSource::mains(100), false,
                    std::optional<std::string>{}, "Power policy refused."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyRefusalButtons, OpenSettingsShowsTheSettingsWindow) {
    Harness h;
    h.approvedBefore();
    h.power.current = FakePowerSource::battery(50);
    h.launch();
    // The first button is Open Settings…, as the list of buttons in the test above shows.
    h.alerts.answers = {kAlertFirstButtonReturn};
    h.armNow();
    EXPECT_EQ(h.settingsWindow.shows, 1);
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep), 0u);
}

// Helper replies

TEST_F(Arming, ARefusalFromTheHelperAlertsWithItsMessageAndStaysOff) {
    // A failed reply is still an answer from the helper, so it ends the attempt with an alert. An
    // error of the bus, as in the recovery tests below, means that no answer could be had and
    // starts the reconnecting instead.
    h.helper.responder = [](const HelperCall&) { return failedReply("failed to run pmset"); };
    h.armNow();

    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "Couldn’t turn on");
    EXPECT_EQ(h.alerts.shown[0].informative, "failed to run pmset");
    EXPECT_TRUE(h.alerts.shown[0].buttons.empty()) << "the single default button";
    EXPECT_EQ(h.log.count("[roduvera] Couldn’t turn on: failed to run pmset"), 1u);
    EXPECT_FALSE(h.app->armed());
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_TRUE(h.preparing.calls.empty()) << "no recovery";
    EXPECT_TRUE(h.assertions.held.empty());
}

// A helper that does not serve this client at all (an inactive or remote session, or a program
// that is not the installed one): no recovery, which could change nothing, but one alert that
// says why and what to do.
struct SessionRefusalCase {
    const char* name;
    const char* helperSays;
    const char* informative;
    // The trailing defaults serve the first two cases; just the one about a replaced program gives
    // a title and a path of its own.
    const char* title = "roduvera’s helper refused this session";
    // Where the running program now is: elsewhere than the installed one once an update
    // replaced its file.
    const char* runningFrom = "/usr/bin/roduvera";
};

class HelperRefusesSession : public ::testing::TestWithParam<SessionRefusalCase> {};

TEST_P(HelperRefusesSession, AlertsWithTheCauseAndRecoversNothing) {
    Harness h;
    h.approvedBefore();
    h.answerSleepRequests(refusedReply(GetParam().helperSays));
    h.launch();
    // Set after launch, since the file is replaced while the application is already running.
    h.executable.path = GetParam().runningFrom;
    h.armNow();

    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, GetParam().title);
    EXPECT_EQ(h.alerts.shown[0].informative, GetParam().informative);
    EXPECT_TRUE(h.alerts.shown[0].buttons.empty());
    // The log line keeps this wording in each case, also where the alert has another title, and
    // carries the helper's message as it came.
    const std::string line =
        std::string("[roduvera] roduvera’s helper refused this session: ") + GetParam().helperSays;
    EXPECT_EQ(h.log.count(line), 1u);
    EXPECT_EQ(h.log.priorityOf(line), Log::Priority::warning);
    EXPECT_FALSE(h.app->armed());
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_TRUE(h.preparing.calls.empty()) << "no recovery";
    EXPECT_FALSE(h.helper.connections.back()->open)
        << "the next try is judged anew, on a fresh connection";
    // Ten minutes would give a retry time to run; the single request and the absence of an
    // unregistration show that nothing goes on by itself.
    h.queue.advance(10min);
    EXPECT_EQ(h.armRequests(), 1u);
    EXPECT_EQ(h.services.unregisters, 0);
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
}

// A message from the helper is quoted in a paragraph of its own at the end; an empty message drops
// that paragraph and its blank line. Linux appends " (deleted)" to the path of a running program
// whose file was removed or replaced, and that suffix is what sets the last case apart.
INSTANTIATE_TEST_SUITE_P(
    Messages, HelperRefusesSession,
    ::testing::Values(
        SessionRefusalCase{
            "WithItsMessage", "Only the roduvera application may use the roduvera helper",
            "Keep-awake can only be turned on by the installed roduvera, run from an "
            "active desktop session on this laptop. Start roduvera from the desktop you "
            "are logged in to (not over SSH, and not from a session switched to the "
            "background), then try again.\n\nThe helper said: “Only the roduvera "
            "application may use the roduvera helper”"},
        SessionRefusalCase{
            "WithoutAMessage", "",
            "Keep-awake can only be turned on by the installed roduvera, run from an "
            "active desktop session on this laptop. Start roduvera from the desktop you "
            "are logged in to (not over SSH, and not from a session switched to the "
            "background), then try again."},
        SessionRefusalCase{"AfterAnUpdateReplacedTheProgram",
                           "Only the roduvera application may use the roduvera helper",
                           "Its program file was replaced (by an update, or by hand) while it was "
                           "running, and the helper serves only the installed program. Quit "
                           "roduvera and start it again from your desktop’s menu.\n\nThe helper "
                           "said: “Only the roduvera application may use the roduvera helper”",
                           "roduvera needs to be started again", "/usr/bin/roduvera (deleted)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Arming, TheToggleIsIgnoredWhileRecovering) {
    // No connection to the helper succeeds, so arming goes into recovery and stays there for the
    // length of the test.
    h.helper.responder = [](const HelperCall&) -> std::optional<HelperReply> { return busError(); };
    h.armNow();
    ASSERT_TRUE(h.app->isRecovering());
    // Counted once recovery has begun, so that its own first calls are not taken for an effect of
    // the toggle.
    const std::size_t calls = h.helper.calls.size();

    h.toggle().action();  // disabled in the menu; the action must not act either
    h.queue.runReady();

    EXPECT_EQ(h.helper.calls.size(), calls);
    EXPECT_EQ(h.log.count("[roduvera] helper unreachable — reconnecting"), 1u);
}

// Disarming

TEST_F(Arming, AUserDisarmTurnsEverythingOff) {
    h.armNow();
    h.choose("Keep my laptop awake");

    EXPECT_EQ(h.helper.count(Method::SetDisableSleep, false), 1u);
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 0u) << "a user disarm is async";
    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Template);
    EXPECT_TRUE(h.alerts.shown.empty());
}

TEST_F(Arming, ADisarmErrorIsLoggedAndStillEndsOff) {
    h.armNow();
    // Swapped once the application is armed, so it is the disarm that fails. The state shown must
    // still end as Off, with the error in the log and no alert.
    h.helper.responder = [](const HelperCall&) { return failedReply("pmset exited with 1"); };
    h.choose("Keep my laptop awake");

    EXPECT_EQ(h.log.count("[roduvera] disarm error: pmset exited with 1"), 1u);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Template);
}

// The automatic disarms: the helper is told synchronously, then everything is released, the
// menu and the icon show Off, and only then the alert names the reason.
struct GuardCase {
    const char* name;
    std::function<void(Harness&)> trip;
    const char* message;
};

class AutoDisarm : public ::testing::TestWithParam<GuardCase> {};

TEST_P(AutoDisarm, TellsTheHelperReleasesShowsOffThenAlerts) {
    Harness h;
    h.approvedBefore();
    // Battery use has to be allowed at first: otherwise 19% on battery would stop keep-awake for
    // being unplugged rather than for the floor, and the last case would have no permission to
    // withdraw.
    h.defaults.preset("allowOnBattery", true);
    h.launch();
    h.armNow();
    ASSERT_TRUE(h.app->armed());

    struct Seen {
        bool armed;
        bool held;
        std::string sentence;
        std::optional<StatusIcon> icon;
        bool checked;
    };
    std::optional<Seen> seen;
    // Checks made after the alert could not tell in which order things happened, so the state is
    // recorded at the moment the alert appears. Everything has to read Off by then.
    h.alerts.onShow = [&](const AlertSpec&) {
        seen = Seen{h.app->armed(), !h.assertions.held.empty(), h.statusLine().title,
                    h.statusBar.item->icon, h.toggle().checked};
    };

    GetParam().trip(h);
    h.queue.runReady();

    ASSERT_EQ(h.helper.count(Method::SetDisableSleepBlocking, false), 1u);
    // The blocking disarm is also the last call the helper got, and it carries the two second
    // limit.
    EXPECT_TRUE(hasTwoSecondLimit(h.helper.calls.back()));
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "roduvera turned off");
    EXPECT_EQ(h.alerts.shown[0].informative, GetParam().message);
    EXPECT_EQ(h.log.count(std::string("[roduvera] roduvera turned off: ") + GetParam().message),
              1u);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->armed);
    EXPECT_FALSE(seen->held);
    EXPECT_EQ(seen->sentence, "Off — your laptop will sleep normally");
    EXPECT_EQ(seen->icon, StatusIcon::Template);
    EXPECT_FALSE(seen->checked);
    EXPECT_EQ(h.power.observers.live(), 0u);
    EXPECT_EQ(h.thermal.observers.live(), 1u) << "the thermal guard keeps running";
}

INSTANTIATE_TEST_SUITE_P(
    Guards, AutoDisarm,
    ::testing::Values(
        GuardCase{"Overheat", [](Harness& h) { h.thermal.change(2); },
                  "Stopped because your laptop was getting too warm."},
        GuardCase{"BatteryFloor", [](Harness& h) { h.power.change(FakePowerSource::battery(19)); },
                  "Stopped because the battery reached your 20% limit."},
        GuardCase{"SettingsNoLongerAllowBattery",
                  [](Harness& h) {
                      // Assigning current instead of calling change keeps the power guard quiet,
                      // so it is the settings change that finds the laptop on battery. 80% is well
                      // above the floor, which leaves the setting as the only reason.
                      h.power.current = FakePowerSource::battery(80);  // no notification
                      h.defaults.setBool("allowOnBattery", false);
                  },
                  "Stopped because battery use isn’t allowed with the new settings."}),
    [](const auto& info) { return std::string(info.param.name); });

// Heat that came before arming and stays sends no change; arming itself must look.
class ArmingWhileHot : public ::testing::TestWithParam<int> {};

TEST_P(ArmingWhileHot, TurnsOffAgainAtOnceWithTheAlert) {
    Harness h;
    h.approvedBefore();
    h.thermal.level = GetParam();
    h.launch();
    // The guard reports from its start at launch. Keep-awake is off at that time, so there is a
    // log line but no alert.
    ASSERT_EQ(h.log.count("[roduvera] thermal " + std::to_string(GetParam()) + " -> auto-disarm"),
              1u);
    h.armNow();
    h.queue.runReady();

    EXPECT_FALSE(h.app->armed());
    // Heat does not hold the request back: arming goes through first and is then undone by one
    // blocking disarm. The second thermal line in the log comes from the look that arming takes
    // when it finishes.
    EXPECT_EQ(h.armRequests(), 1u);
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking, false), 1u);
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "roduvera turned off");
    EXPECT_EQ(h.alerts.shown[0].informative, "Stopped because your laptop was getting too warm.");
    EXPECT_EQ(h.log.count("[roduvera] thermal " + std::to_string(GetParam()) + " -> auto-disarm"),
              2u);
    h.queue.advance(60s);
    EXPECT_EQ(h.alerts.shown.size(), 1u) << "one auto-disarm, not one per sample";
}

INSTANTIATE_TEST_SUITE_P(SeriousOrCritical, ArmingWhileHot, ::testing::Values(2, 3));

TEST(ArmingWhileFair, StaysOnUntilALaterChangeToSerious) {
    Harness h;
    h.approvedBefore();
    h.thermal.level = 1;
    h.launch();
    h.armNow();
    h.queue.runReady();
    EXPECT_TRUE(h.app->armed());
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking, false), 0u);

    // No queue run is needed here: by the time change returns, the blocking disarm is done and the
    // application is off.
    h.thermal.change(2);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking, false), 1u);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].informative, "Stopped because your laptop was getting too warm.");
}

// Power that changed while the helper's answer, or recovery, was under way sends no change once
// monitoring starts from it; finishing the arming looks, and says what really happened.
struct PowerWhileArmingCase {
    const char* what;
    PowerSnapshot power;
    bool throughRecovery;
    const char* message;
};

class PowerWhileArming : public ::testing::TestWithParam<PowerWhileArmingCase> {};

TEST_P(PowerWhileArming, TurnsOffAgainAtOnceWithTheRealReason) {
    const PowerWhileArmingCase& c = GetParam();
    Harness h;
    h.approvedBefore();
    h.launch();
    // Counts requests to arm, so that the responder can hold back the first and grant the later
    // ones.
    int armings = 0;
    h.helper.responder = [&](const HelperCall& call) -> std::optional<HelperReply> {
        // Disarms and other calls succeed at once and are not counted.
        if (call.method != Method::SetDisableSleep || !call.disable) {
            return okReply();
        }
        // The first request waits for the test; recovery's attempts succeed at once.
        return ++armings == 1 ? std::nullopt : std::optional(okReply());
    };
    h.armNow();
    h.power.current = c.power;  // no change notification: nothing monitors yet
    if (c.throughRecovery) {
        // An error of the bus instead of a reply sends the application into recovery. Its next
        // request is number 2 or later, which the responder grants.
        h.helper.answerOldest(busError());
    } else {
        h.helper.answerOldest(okReply());
    }
    // Long enough for the waits of recovery to pass. In the direct cases it also shows that no
    // second alert follows.
    h.queue.advance(10min);

    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking, false), 1u);
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "roduvera turned off");
    EXPECT_EQ(h.alerts.shown[0].informative, c.message);
}

// 80% on battery is above the floor and battery use is off by default, so only unplugging can be
// the reason. 15% on mains is still plugged in, so only the floor can be.
INSTANTIATE_TEST_SUITE_P(
    Changes, PowerWhileArming,
    ::testing::Values(
        PowerWhileArmingCase{"unplugged during the round trip", FakePowerSource::battery(80), false,
                             "Stopped because it was unplugged from power."},
        PowerWhileArmingCase{"below the floor during the round trip", FakePowerSource::mains(15),
                             false, "Stopped because the battery reached your 20% limit."},
        PowerWhileArmingCase{"unplugged during recovery", FakePowerSource::battery(80), true,
                             "Stopped because it was unplugged from power."},
        PowerWhileArmingCase{"below the floor during recovery", FakePowerSource::mains(15), true,
                             "Stopped because the battery reached your 20% limit."}),
    caseName<PowerWhileArmingCase>);

TEST(AutoDisarmUnplugged, UsesThePolicysOwnReason) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    // At 90% the floor plays no part, and the text differs from the one for a settings change
    // although both are about battery use.
    h.power.change(FakePowerSource::battery(90));
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].informative, "Stopped because it was unplugged from power.");
}

// Every blocking disarm (a guard's, quit's, uninstall's) goes to the connection that holds the
// block. When it fails or the helper does not answer in time, that connection is closed, so the
// helper lifts the block by itself however it was held up; a helper that answered keeps it.
struct BlockingDisarmCase {
    const char* name;
    std::function<void(Harness&)> disarm;
    // Empty for a helper that gives no answer within the limit.
    std::optional<HelperReply> answer;
    bool connectionStaysOpen;
};

class BlockingDisarm : public ::testing::TestWithParam<BlockingDisarmCase> {};

TEST_P(BlockingDisarm, FailingClosesTheConnectionThatHoldsTheBlock) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    ASSERT_TRUE(h.app->armed());
    // Kept from before the disarm, so that the checks are about the connection the arming went
    // over, whatever other connections are opened later.
    const auto armedOn = h.helper.connections.back();
    const auto answer = GetParam().answer;
    h.helper.responder = [answer](const HelperCall& c) -> std::optional<HelperReply> {
        // Just the blocking disarm gets the answer of the case; other calls succeed, so they
        // cannot be what closes the connection.
        if (c.method == Method::SetDisableSleepBlocking)
            return answer;
        return okReply();
    };

    GetParam().disarm(h);

    ASSERT_EQ(armedOn->blockingCalls.size(), 1u) << "sent where the block is held";
    EXPECT_FALSE(armedOn->blockingCalls[0].disable);
    // One blocking call on that connection and one in total: none was sent over another
    // connection.
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 1u);
    EXPECT_EQ(armedOn->open, GetParam().connectionStaysOpen);
}

// The three ways into a blocking disarm that the cases below share. Each starts from an armed
// application.
const std::function<void(Harness&)> kOverheat = [](Harness& h) {
    h.thermal.change(2);
    h.queue.runReady();
};
const std::function<void(Harness&)> kQuit = [](Harness& h) { h.choose("Quit roduvera"); };
const std::function<void(Harness&)> kUninstall = [](Harness& h) {
    h.choose("Uninstall roduvera…");
};

// Of the five overheat answers just okReply leaves the connection open. A failed or refused reply
// is an answer too, but it does not say that the block is lifted, so the connection has to go as
// it does after silence.
INSTANTIATE_TEST_SUITE_P(
    Callers, BlockingDisarm,
    ::testing::Values(BlockingDisarmCase{"OverheatAnswered", kOverheat, okReply(), true},
                      BlockingDisarmCase{"OverheatSilent", kOverheat, std::nullopt, false},
                      BlockingDisarmCase{"OverheatFailed", kOverheat, failedReply("logind said no"),
                                         false},
                      BlockingDisarmCase{"OverheatRefused", kOverheat, refusedReply(), false},
                      BlockingDisarmCase{"OverheatUnreachable", kOverheat, busError(), false},
                      BlockingDisarmCase{"QuitSilent", kQuit, std::nullopt, false},
                      BlockingDisarmCase{"QuitAnswered", kQuit, okReply(), true},
                      BlockingDisarmCase{"UninstallSilent", kUninstall, std::nullopt, false},
                      BlockingDisarmCase{"UninstallAnswered", kUninstall, okReply(), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoDisarmFailed, TheNextArmingUsesAFreshConnection) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    // The number of the connection that carried the first arming; a higher number at the end of
    // the test means a later connection.
    const int armedOn = h.helper.calls.back().connection;
    h.helper.responder = [](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == Method::SetDisableSleepBlocking)
            return std::nullopt;
        return okReply();
    };
    h.thermal.change(2);
    h.queue.runReady();
    // Back to 0 before arming again: with the level still at 2, arming would end at once with
    // another disarm.
    h.thermal.change(0);
    h.queue.runReady();
    h.armNow();
    EXPECT_TRUE(h.app->armed());
    EXPECT_GT(h.helper.calls.back().connection, armedOn);
}

// A user disarm that gets no answer in time ends the connection too, and with it the block.
TEST_F(Arming, AUserDisarmTheHelperDoesNotAnswerEndsOffAfterTwoSeconds) {
    h.armNow();
    const auto armedOn = h.helper.connections.back();
    // Set once armed, so that the request to arm was still answered.
    h.answerSleepRequests(std::nullopt);
    h.choose("Keep my laptop awake");
    // One millisecond short of the limit nothing has changed yet; the next advance reaches two
    // seconds exactly and closes the connection.
    h.queue.advance(2s - 1ms);
    EXPECT_TRUE(h.app->armed());
    EXPECT_TRUE(armedOn->open);
    h.queue.advance(1ms);
    EXPECT_FALSE(armedOn->open);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
    // The open request ends with the error of its closed connection, and so takes the same path as
    // a disarm that the helper reports as failed.
    EXPECT_EQ(h.log.count("[roduvera] disarm error: connection closed"), 1u);
}

TEST(AutoDisarmUnanswered, AHelperThatNeverAnswersStillEndsOff) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    // The test goes on without running the queue, so the application has to be off when this call
    // returns, even though no answer came.
    h.thermal.change(3);
    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.alerts.shown.size(), 1u);
}

TEST(GuardsWhileOff, DoNothingAtAll) {
    Harness h;
    h.approvedBefore();
    h.defaults.preset("allowOnBattery", true);
    h.launch();
    // Taken after launch, so calls made while starting do not count.
    const std::size_t calls = h.helper.calls.size();

    // Each of these three steps would end an armed keep-awake: critical heat, a battery far below
    // the floor, and battery use no longer allowed.
    h.thermal.change(3);
    h.power.change(FakePowerSource::battery(3));  // not monitored while Off
    h.defaults.setBool("allowOnBattery", false);
    h.queue.runReady();

    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.helper.calls.size(), calls);
    EXPECT_FALSE(h.app->armed());
}

TEST_F(Arming, ASettingsChangeStillAllowedReappliesTheAssertionsSilently) {
    h.armNow();
    // Makes sure that the display assertion seen below comes from the settings change.
    ASSERT_FALSE(h.assertions.holds(kDisplay));

    h.defaults.setBool("keepScreenOnLidOpen", true);
    h.queue.runReady();
    EXPECT_TRUE(h.assertions.holds(kDisplay));
    EXPECT_TRUE(h.assertions.holds(kSystem));

    // Drops the display assertion as well, although keepScreenOnLidOpen is still on, because that
    // setting counts only together with this one. Keep-awake itself stays armed.
    h.defaults.setBool("keepAwakeLidOpen", false);
    h.queue.runReady();
    EXPECT_TRUE(h.assertions.held.empty());

    EXPECT_TRUE(h.app->armed());
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 0u);
}

// Lid

struct LidCase {
    const char* name;
    bool screenOffOnLidClose;
    // Empty when the displays cannot be queried.
    std::optional<std::vector<OnlineDisplay>> displays;
    std::size_t sleepRequests;
    bool clamshellLine;
};

class LidClosed : public ::testing::TestWithParam<LidCase> {};

TEST_P(LidClosed, PutsTheDisplayToSleepOnlyWithoutAnExternalDisplay) {
    const LidCase& c = GetParam();
    Harness h;
    h.approvedBefore();
    h.defaults.preset("screenOffOnLidClose", c.screenOffOnLidClose);
    h.displays.displays = c.displays;
    h.launch();
    h.armNow();

    // A second with the lid open comes first, so that the closing is seen as a change.
    h.queue.advance(1s);
    h.lid.closed = true;
    h.queue.advance(1s);
    h.queue.advance(3s);  // stays closed: no second report

    EXPECT_EQ(h.helper.count(Method::SleepDisplayNow), c.sleepRequests);
    EXPECT_EQ(h.log.count("[roduvera] lid closed with an external display — leaving screens on "
                          "(clamshell)"),
              c.clamshellLine ? 1u : 0u);
    EXPECT_TRUE(h.app->armed());
    EXPECT_TRUE(h.alerts.shown.empty());
}

// The flag is true for a built-in display, so a single false entry is enough to leave the screens
// on and log the clamshell line. A failed query is treated like having no external display and
// still sends the request. With the setting off there is neither a request nor a line.
INSTANTIATE_TEST_SUITE_P(
    Displays, LidClosed,
    ::testing::Values(
        LidCase{"BuiltInOnly", true, std::vector<OnlineDisplay>{{true}}, 1, false},
        LidCase{"WithExternal", true, std::vector<OnlineDisplay>{{true}, {false}}, 0, true},
        LidCase{"OnlyExternal", true, std::vector<OnlineDisplay>{{false}}, 0, true},
        LidCase{"DisplayQueryFails", true, std::nullopt, 1, false},
        LidCase{"ScreenOffSettingOff", false, std::vector<OnlineDisplay>{{true}}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Arming, ADisplaySleepFailureIsOnlyLogged) {
    h.armNow();
    // Replaced after arming, so the request that fails is the one to put the display to sleep.
    // That must not end keep-awake.
    h.helper.responder = [](const HelperCall&) { return failedReply("no backlight to switch"); };
    h.lid.closed = true;
    h.queue.advance(1s);
    EXPECT_EQ(h.log.count("[roduvera] sleepDisplayNow error: no backlight to switch"), 1u);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_TRUE(h.app->armed());
}

TEST_F(Arming, ALidClosedWhileTheHelperIsAskedIsSeenClosing) {
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    h.armNow();  // the lid is open when arming is asked for
    h.lid.closed = true;
    h.queue.advance(2s);
    // The answer arrives with the lid already closed. The closing is noticed only if the lid is
    // compared with how it was when arming was asked for; taking its state from this moment would
    // make closed the starting point and miss it.
    h.helper.answerOldest(okReply());
    h.queue.runReady();
    ASSERT_TRUE(h.app->armed());
    h.queue.advance(1s);
    EXPECT_EQ(h.helper.count(Method::SleepDisplayNow), 1u);
}

TEST_F(Arming, ALidAlreadyClosedWhenArmingIsAskedForIsNotReported) {
    h.lid.closed = true;  // clamshell on an external display, say
    // With just the built-in display, no external one can be what holds the request back; it is
    // missing because the lid did not change.
    h.displays.displays = std::vector<OnlineDisplay>{{true}};
    h.armNow();
    h.queue.advance(3s);
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(h.helper.count(Method::SleepDisplayNow), 0u);
}

TEST_F(Arming, TheLidIsNotWatchedWhileOff) {
    h.armNow();
    h.choose("Keep my laptop awake");
    h.lid.closed = true;
    // Several seconds with the lid closed after a disarm, more than the one second in which the
    // armed tests above notice it.
    h.queue.advance(5s);
    EXPECT_EQ(h.helper.count(Method::SleepDisplayNow), 0u);
}

}  // namespace
}  // namespace roduvera::testing

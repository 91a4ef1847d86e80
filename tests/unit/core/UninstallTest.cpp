/*
 * Chooses the uninstall command from the menu of a harnessed app and checks what remains: helper
 * calls, service registration, stored defaults, assertions, alerts and termination. The fakes
 * record what they were asked and share one journal, whose indexes prove order across them. Queued
 * alert answers and the service's unregister error pick the path: declined, removed, or cleared
 * with the helper still registered. Later tests start the uninstall during warm-up or recovery,
 * and act from inside an alert or window callback, because the uninstall has not finished at that
 * point.
 */
#include <gtest/gtest.h>

#include "Harness.h"
#include "Settings.h"

namespace roduvera::testing {
namespace {

// The service manager refusing to unregister, as polkit refuses an unauthorized caller.
const ServiceError kUnregisterDenied{"Access denied", 4,
                                     "org.freedesktop.DBus.Error.AccessDenied (4): denied"};

using Method = HelperCall::Method;
using namespace std::chrono_literals;

// The order matters: an alert with no queued answer returns the first button, so tests that queue
// nothing confirm the removal.
const std::vector<std::string> kConfirmButtons{"Remove", "Cancel"};

class Uninstall : public ::testing::Test {
  protected:
    // The presets go in before launch so the app starts with stored settings. The stored 35
    // differs from the registered default of 20, which makes the clearing visible when the value
    // is read back.
    void SetUp() override {
        h.approvedBefore();
        h.defaults.preset("batteryFloorPercent", 35LL);
        h.defaults.preset("allowOnBattery", true);
        h.launch();
    }
    Harness h;
};

// "Cancel" (Escape answers it too) or closing the alert any other way changes nothing.
class UninstallDeclined : public ::testing::TestWithParam<int> {};

TEST_P(UninstallDeclined, LeavesEverythingAsItWasIncludingKeepAwake) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    // Arming has already called the helper, so the test compares with this count instead of
    // expecting zero.
    const std::size_t calls = h.helper.calls.size();
    h.alerts.answers = {GetParam()};

    h.choose("Uninstall roduvera…");

    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "Remove roduvera from your laptop?");
    EXPECT_EQ(h.alerts.shown[0].informative,
              "This turns keep-awake off and removes its background helper. Your laptop will "
              "sleep normally again. Afterwards, remove the roduvera package to finish.");
    EXPECT_EQ(h.alerts.shown[0].buttons, kConfirmButtons);
    // Adjacent indexes mean the app came to the front immediately before the question, with
    // nothing journaled in between.
    EXPECT_EQ(h.journal.indexOf("shell.activate") + 1,
              h.journal.indexOf("alert Remove roduvera from your laptop?"));
    EXPECT_TRUE(h.app->armed());
    EXPECT_FALSE(h.assertions.held.empty());
    EXPECT_EQ(h.helper.calls.size(), calls);
    EXPECT_EQ(h.services.unregisters, 0);
    EXPECT_EQ(h.defaults.removals, 0);
    EXPECT_EQ(h.shell.terminations, 0);
}

// 1001 is the second button, Cancel, counted from 1000 for the first; -1 is an alert closed
// without a button.
INSTANTIATE_TEST_SUITE_P(Answers, UninstallDeclined, ::testing::Values(1001, -1));

// No answers are queued, so the user presses Remove and then OK.
TEST_F(Uninstall, WhileOffTellsTheHelperNothingAndRemovesEverything) {
    h.choose("Uninstall roduvera…");

    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 0u);
    EXPECT_EQ(h.services.unregisters, 1);
    EXPECT_EQ(h.defaults.removals, 1);
    EXPECT_TRUE(h.defaults.stored.empty()) << "preferences and history are gone";
    // With the stored 35 gone, the read falls back to the registered 20.
    EXPECT_EQ(Settings::batteryFloorPercent(h.defaults), 20) << "registered defaults remain";
    ASSERT_EQ(h.alerts.shown.size(), 2u);
    EXPECT_EQ(h.alerts.shown[1].message, "roduvera removed");
    EXPECT_EQ(h.alerts.shown[1].informative,
              "The background helper is gone and your settings were cleared. Remove the roduvera "
              "package to finish. Quitting now…");
    EXPECT_EQ(h.alerts.shown[1].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(h.shell.terminations, 1);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.thermal.observers.live(), 0u) << "the clean-up at termination stopped it";
}

TEST_F(Uninstall, WhileOnTurnsOffSynchronouslyFirstAndOnlyOnce) {
    h.armNow();
    h.choose("Uninstall roduvera…");

    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking, false), 1u)
        << "the clean-up at termination finds armed false and sends nothing more";
    // The turn-off has to use the blocking call, which returns with the helper's reply; the
    // asynchronous one could still be waiting when the app quits.
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep, false), 0u);
    // A smaller index is an earlier event. The expected order is helper off, assertion released,
    // service unregistered, outcome alert, terminate.
    const int sync = h.journal.indexOf("helper.setDisableSleepSync(0)");
    const int unregister = h.journal.indexOf("service.unregister");
    const int released = h.journal.indexOf("assertion.release system");
    EXPECT_LT(sync, released);
    EXPECT_LT(released, unregister);
    EXPECT_LT(unregister, h.journal.indexOf("alert roduvera removed"));
    // The search starts at the release, so an icon entry from before it cannot satisfy the check.
    const int iconOff = h.journal.indexOf("icon.template", static_cast<std::size_t>(released));
    // An absent entry gives -1, which would pass the less-than check below, so it is ruled out
    // first.
    EXPECT_NE(iconOff, -1);
    EXPECT_LT(iconOff, h.journal.indexOf("alert roduvera removed"))
        << "the icon shows Off while the outcome alert is up";
    EXPECT_LT(h.journal.indexOf("alert roduvera removed"), h.journal.indexOf("shell.terminate"));
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    EXPECT_FALSE(h.app->armed());
}

TEST_F(Uninstall, TheMenuShowsOffWhileTheOutcomeAlertIsUp) {
    h.armNow();
    struct Seen {
        bool checked;
        std::string sentence;
        bool toggleEnabled;
    };
    // Stays empty if the outcome alert never appears, so the test fails at the assertion instead
    // of comparing made-up values.
    std::optional<Seen> seen;
    // Runs inside runModal, before the answer is returned, so the menu is read while the uninstall
    // is still waiting. The confirmation alert comes through here too, hence the check on the
    // message.
    h.alerts.onShow = [&](const AlertSpec& alert) {
        if (alert.message == "roduvera removed") {
            h.menu().open();
            seen = Seen{h.toggle().checked, h.statusLine().title, h.toggle().enabled};
        }
    };
    h.choose("Uninstall roduvera…");
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->checked);
    EXPECT_EQ(seen->sentence, "Off — your laptop will sleep normally");
    EXPECT_FALSE(seen->toggleEnabled) << "nothing can be turned on while it winds down";
}

TEST_F(Uninstall, WhileOnWithASilentHelperGoesOnAfterTheTimeOut) {
    h.armNow();
    // Set after arming, so only the uninstall meets the silence. For the blocking call, nullopt
    // becomes an immediate time-out error, and the test does not really wait.
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    h.choose("Uninstall roduvera…");
    ASSERT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 1u);
    EXPECT_TRUE(hasTwoSecondLimit(h.helper.calls.back()));
    EXPECT_EQ(h.alerts.shown.back().message, "roduvera removed");
    EXPECT_EQ(h.shell.terminations, 1);
}

// The answer is for the second alert; the first is confirmed in each row. loginItemsShown is how
// often the Login Items window should open.
struct ClearedOnlyCase {
    const char* name;
    int answer;
    int loginItemsShown;
};

class UninstallClearedOnly : public ::testing::TestWithParam<ClearedOnlyCase> {};

TEST_P(UninstallClearedOnly, SaysWhatWasLeftOffersLoginItemsAndQuits) {
    Harness h;
    h.approvedBefore();
    h.services.unregisterError = kUnregisterDenied;
    h.launch();
    // Answers are taken from the front: Remove for the confirmation, then this row's answer for
    // the outcome alert.
    h.alerts.answers = {kAlertFirstButtonReturn, GetParam().answer};

    h.choose("Uninstall roduvera…");

    EXPECT_EQ(h.log.count("[roduvera] helper unregister failed: "
                          "org.freedesktop.DBus.Error.AccessDenied (4): denied"),
              1u);
    ASSERT_EQ(h.alerts.shown.size(), 2u);
    EXPECT_EQ(h.alerts.shown[1].message, "roduvera’s settings were cleared");
    EXPECT_EQ(h.alerts.shown[1].informative,
              "Your laptop will sleep normally again, but the system didn’t remove roduvera’s "
              "background item. You can switch it off in Login Items.\n\nAfterwards, remove the "
              "roduvera package to finish.");
    EXPECT_EQ(h.alerts.shown[1].buttons, (std::vector<std::string>{"Open Login Items…", "OK"}));
    EXPECT_EQ(h.loginItems.shows, GetParam().loginItemsShown);
    EXPECT_EQ(h.defaults.removals, 1) << "the settings are cleared either way";
    EXPECT_EQ(h.shell.terminations, 1);
    // The window's journal entries are expected only in the row that opens it. There, quitting has
    // to wait until the user has closed the window.
    if (GetParam().loginItemsShown > 0) {
        EXPECT_LT(h.journal.indexOf("loginItems.show"),
                  h.journal.indexOf("loginItems.waitUntilClosed"));
        EXPECT_LT(h.journal.indexOf("loginItems.waitUntilClosed"),
                  h.journal.indexOf("shell.terminate"));
    }
}

// 1000 is the first button, Open Login Items…, so one window is expected; 1001 is OK and -1 a
// plain close, so none.
INSTANTIATE_TEST_SUITE_P(Answers, UninstallClearedOnly,
                         ::testing::Values(ClearedOnlyCase{"OpenLoginItems", 1000, 1},
                                           ClearedOnlyCase{"OK", 1001, 0},
                                           ClearedOnlyCase{"Closed", -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UninstallThenLaunch, StartsAsAFirstRun) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.choose("Uninstall roduvera…");
    ASSERT_EQ(h.services.currentStatus, ServiceStatus::notRegistered);

    // The same domain, read by the next copy.
    Harness next;
    // The second harness has its own fakes, so what would survive on disk is carried over by hand:
    // the emptied defaults and the missing registration.
    next.defaults.stored = h.defaults.stored;
    next.services.currentStatus = ServiceStatus::notRegistered;
    next.services.statusAfterRegister = ServiceStatus::requiresApproval;
    next.launch();
    EXPECT_EQ(next.onboarding.shows, 1);
    // An unapproved helper is not contacted, not even for its version.
    EXPECT_EQ(next.helper.count(Method::HelperVersion), 0u);
}

TEST(UninstallDuringWarmUp, NeverRegistersTheHelperAgain) {
    Harness h;
    h.approvedBefore();
    // Only the version call fails, which makes the approved helper look unreachable at launch and
    // starts the warm-up. Other calls succeed, so nothing else disturbs the uninstall.
    h.helper.responder = [](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == Method::HelperVersion)
            return busError();
        return okReply();
    };
    h.launch();
    // Proves the warm-up is really under way; without it the test could pass with nothing to stop.
    ASSERT_EQ(h.log.count("[roduvera] approved helper unreachable at launch — warming up in the "
                          "background"),
              1u);
    // The outcome alert is modal; the warm-up's timers keep firing while it is up.
    h.alerts.onShow = [&](const AlertSpec& a) {
        if (a.message == "roduvera removed")
            h.queue.advance(20s);
    };
    // Taken after launch, so registrations made up to this point do not count against the
    // uninstall.
    const int registersBefore = h.services.registers;

    h.choose("Uninstall roduvera…");
    // Gives a timer that outlived the uninstall ten minutes of manual time to fire and register
    // again.
    h.queue.advance(10min);

    EXPECT_EQ(h.services.registers, registersBefore);
    EXPECT_EQ(h.services.currentStatus, ServiceStatus::notRegistered)
        << "the helper stays unregistered";
}

TEST(UninstallDuringRecovery, EndsItSoNothingIsStoredOrRegisteredAfterwards) {
    Harness h;
    h.approvedBefore();
    int armings = 0;
    h.helper.responder = [&armings](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == Method::SetDisableSleep && c.disable) {
            // The first two requests to disable sleep fail and the third succeeds: the counter
            // reads 1, 2, then 3, and 3 < 3 is false. A retry left running would therefore
            // eventually succeed and arm the app again, which the checks below would catch.
            return ++armings < 3 ? busError() : okReply();
        }
        return okReply();
    };
    h.launch();
    h.armNow();
    ASSERT_TRUE(h.app->isRecovering());
    h.alerts.onShow = [&](const AlertSpec& a) {
        if (a.message == "roduvera removed")
            h.queue.advance(20s);
    };

    h.choose("Uninstall roduvera…");

    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.defaults.stored.empty());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.services.currentStatus, ServiceStatus::notRegistered);
}

// While the Login Items window is open after a failed unregistration, the process is only
// winding down: the menu's commands can neither arm, store nor register anything.
struct MenuWhileLoginItemsOpenCase {
    const char* name;
    const char* title;
};

class UninstallMenuWhileLoginItemsOpen
    : public ::testing::TestWithParam<MenuWhileLoginItemsOpenCase> {};

TEST_P(UninstallMenuWhileLoginItemsOpen, ChangesNothing) {
    Harness h;
    h.approvedBefore();
    h.services.unregisterError = kUnregisterDenied;
    h.launch();
    // Remove, then Open Login Items…, which is the way into the window callback below.
    h.alerts.answers = {kAlertFirstButtonReturn, kAlertFirstButtonReturn};
    std::size_t alertsBefore = 0;
    std::size_t callsBefore = 0;
    int registersBefore = 0;
    // Starts true so that the check fails if the callback never runs.
    bool itemEnabled = true;
    // The counts are taken here, not before the uninstall, because the uninstall itself has shown
    // alerts by now. Only what the menu command adds can change them.
    h.loginItems.whileOpen = [&] {
        alertsBefore = h.alerts.shown.size();
        callsBefore = h.helper.calls.size();
        registersBefore = h.services.registers;
        h.menu().open();
        itemEnabled = h.menu().find(GetParam().title)->enabled;
        // Whatever the menu shows, its command does nothing now.
        h.menu().find(GetParam().title)->action();
        // Lets work the command may have scheduled for later run before the counts are compared.
        h.queue.advance(std::chrono::minutes(2));
    };

    h.choose("Uninstall roduvera…");

    EXPECT_EQ(h.loginItems.shows, 1);
    EXPECT_FALSE(itemEnabled) << "shown disabled";
    EXPECT_EQ(h.helper.calls.size(), callsBefore) << "no request reached the helper";
    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.services.registers, registersBefore);
    EXPECT_TRUE(h.defaults.stored.empty()) << "nothing stored after the domain was removed";
    EXPECT_EQ(h.alerts.shown.size(), alertsBefore);
    EXPECT_EQ(h.settingsWindow.shows, 0);
    EXPECT_EQ(h.onboarding.shows, 0);
    EXPECT_EQ(h.updater.checks, 0);
    EXPECT_EQ(h.shell.aboutPanels, 0);
    // Exactly one, so choosing Uninstall again from the open menu does not quit a second time.
    EXPECT_EQ(h.shell.terminations, 1);
}

// The titles are lookup keys for the menu's find and have to match its text exactly, ellipsis
// included.
INSTANTIATE_TEST_SUITE_P(
    Items, UninstallMenuWhileLoginItemsOpen,
    ::testing::Values(MenuWhileLoginItemsOpenCase{"KeepAwake", "Keep my laptop awake"},
                      MenuWhileLoginItemsOpenCase{"Settings", "Settings…"},
                      MenuWhileLoginItemsOpenCase{"FinishSetup", "Finish setup…"},
                      MenuWhileLoginItemsOpenCase{"Updates", "Check for Updates…"},
                      MenuWhileLoginItemsOpenCase{"About", "About roduvera"},
                      MenuWhileLoginItemsOpenCase{"Uninstall", "Uninstall roduvera…"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roduvera::testing

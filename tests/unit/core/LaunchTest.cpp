/*
 * Sets up a Harness of fakes, runs the application through launch, quit or destruction, and
 * compares what the fakes recorded with what was expected. Stored defaults, helper status, thermal
 * level and executable path go in before the launch, because the launch acts on them. The helper
 * fake keeps the calls it was sent, while the journal puts events from different fakes into one
 * sequence, so order can be checked across them. Each test builds its own Harness, so no state
 * passes between tests.
 */
#include <gtest/gtest.h>

#include "Harness.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;

// Tells an absent key from one stored as false, which boolForKey alone cannot do.
bool stored(MemoryDefaults& d, const std::string& key) {
    return d.stored.contains(key);
}

// History keys, onboarding and the warm-up probe across launches

struct LaunchCase {
    // Becomes the last part of the generated test name, so it must be unique in its table and hold
    // only letters, digits and underscores.
    const char* name;
    std::optional<bool> seenWelcome;  // absent: never stored
    std::optional<bool> approvedOnce;
    // The status before the launch; the test also derives from it the status that registering
    // leads to.
    ServiceStatus helperStatus;
    bool approvedAfterLaunch;
    bool onboardingOpens;
    // In the four rows below this equals approvedAfterLaunch, and onboardingOpens is its opposite:
    // the helper is probed only once it counts as approved.
    bool probeSent;
};

class LaunchHistory : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchHistory, RecordsApprovalOpensOnboardingAndProbesAsTheHistorySays) {
    const LaunchCase& c = GetParam();
    Harness h;
    // Asks whether a value is present, not whether it is true: a stored false would still be
    // preset, and an empty optional must not be dereferenced.
    if (c.seenWelcome)
        h.defaults.preset(kSeenWelcome, *c.seenWelcome);
    if (c.approvedOnce)
        h.defaults.preset(kHelperApprovedOnce, *c.approvedOnce);
    h.services.currentStatus = c.helperStatus;
    // Registering alone never grants approval here: notRegistered and requiresApproval both lead
    // to requiresApproval, and only enabled stays enabled.
    h.services.statusAfterRegister = c.helperStatus == ServiceStatus::enabled
                                         ? ServiceStatus::enabled
                                         : ServiceStatus::requiresApproval;

    h.launch();

    EXPECT_EQ(h.defaults.boolForKey(kHelperApprovedOnce), c.approvedAfterLaunch);
    if (!c.approvedAfterLaunch) {
        EXPECT_FALSE(stored(h.defaults, kHelperApprovedOnce)) << "the key stays absent";
    }
    EXPECT_EQ(h.onboarding.shows, c.onboardingOpens ? 1 : 0);
    // True in each row, even where onboarding opened, so the launch must decide about onboarding
    // from the value it found before storing this one.
    EXPECT_TRUE(h.defaults.boolForKey(kSeenWelcome));
    EXPECT_EQ(h.helper.count(Method::HelperVersion), c.probeSent ? 1u : 0u);
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep), 0u) << "launch never arms";
}

// Either history or status can count as approval. SecondLaunchAfterUnapprovedFirstRun has
// seenWelcome true and a helper still waiting, yet ends approved; FirstLaunchWithHelperEnabled has
// no keys at all, but the enabled status approves it and keeps onboarding closed.
INSTANTIATE_TEST_SUITE_P(
    Launches, LaunchHistory,
    ::testing::Values(
        // Very first launch, helper not registered yet.
        LaunchCase{"FirstLaunch", std::nullopt, std::nullopt, ServiceStatus::notRegistered, false,
                   true, false},
        // The first run closed onboarding without approving: the second counts as approved.
        LaunchCase{"SecondLaunchAfterUnapprovedFirstRun", true, std::nullopt,
                   ServiceStatus::requiresApproval, true, false, true},
        // Reinstalled with the helper still enabled.
        LaunchCase{"FirstLaunchWithHelperEnabled", std::nullopt, std::nullopt,
                   ServiceStatus::enabled, true, false, true},
        LaunchCase{"ApprovedBefore", true, true, ServiceStatus::enabled, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launch, FirstLaunchRegistersTheHelperAndShowsTheUnapprovedMenu) {
    Harness h;
    h.services.currentStatus = ServiceStatus::notRegistered;
    // Registered, waiting for the user.
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;

    h.launch();

    EXPECT_EQ(h.services.registers, 1);
    EXPECT_EQ(h.log.count("[roduvera] helper registered, status=2"), 1u);
    EXPECT_EQ(h.statusLine().title, "Finish the one-time setup to begin");
    EXPECT_FALSE(h.finishSetup().hidden);
    EXPECT_FALSE(h.toggle().enabled);
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Template);
}

TEST(Launch, RunsItsStepsInOrder) {
    Harness h;
    h.approvedBefore();
    h.thermal.level = 0;

    h.launch();

    const auto& j = h.journal;
    const int item = j.indexOf("statusbar.item");
    const int menu = j.indexOf("menu.add");  // the first item
    const int icon = j.indexOf("icon.template");
    const int probe = j.indexOf("helper.version");
    EXPECT_LT(item, menu) << "the status item exists before the menu is built";
    EXPECT_LT(menu, icon);
    // Searching on from the icon's position and finding nothing, which gives -1, shows that no
    // menu item was added after the icon.
    EXPECT_EQ(j.indexOf("menu.add", icon), -1) << "the icon is drawn once the menu is complete";
    EXPECT_LT(icon, probe) << "the warm-up probe is the last step";
    EXPECT_EQ(h.thermal.observers.live(), 1u) << "the thermal guard runs from launch";
    EXPECT_EQ(h.defaults.registered.size(), 5u) << "the five settings defaults are registered";
}

// The level is high before the launch, so the reading taken at launch, not a later change, has to
// produce the log line. Keep-awake is off at that point, hence no alert and no request to the
// helper.
TEST(Launch, AHotMachineAtLaunchIsLoggedButNothingIsTurnedOff) {
    Harness h;
    h.approvedBefore();
    h.thermal.level = 3;

    h.launch();

    EXPECT_EQ(h.log.count("[roduvera] thermal 3 -> auto-disarm"), 1u);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 0u);
}

// Must-install mode

struct LocationCase {
    const char* name;
    const char* path;
    bool onDiskImage;
};

class MustInstall : public ::testing::TestWithParam<LocationCase> {};

TEST_P(MustInstall, OnlyTheEditMenuAndTheMoveWindowExist) {
    Harness h;
    h.executable.path = GetParam().path;
    // With approval in place, the missing probe and status item below can only come from the
    // location.
    h.approvedBefore();

    // Creating, wiring and launching are separate steps here, which leaves a moment before the
    // queue runs to see that no window has opened yet.
    h.app = AppDelegate::create(h.ports());
    // Ties termination to the delegate's clean-up, so the last check of this test covers the
    // clean-up as well as the Quit button.
    h.shell.onTerminate = [&h] { h.app->applicationWillTerminate(); };
    h.app->applicationDidFinishLaunching();
    EXPECT_TRUE(h.preparing.calls.empty()) << "the window opens after the launch returns";
    h.queue.runReady();

    ASSERT_EQ(h.preparing.calls.size(), 1u);
    EXPECT_EQ(h.preparing.face(), FakePreparingWindow::Face::NeedsMove);
    EXPECT_EQ(h.preparing.model().onDiskImage(), GetParam().onDiskImage);

    EXPECT_EQ(h.statusBar.item, nullptr) << "no status item, so no menu";
    EXPECT_EQ(h.services.registers + h.services.unregisters, 0);
    EXPECT_TRUE(h.helper.calls.empty());
    EXPECT_EQ(h.thermal.observers.live(), 0u);
    EXPECT_EQ(h.onboarding.shows, 0);

    // Its button opens the website roduvera's package comes from and leaves the window up.
    h.preparing.model().onOpenApplications();
    EXPECT_EQ(h.shell.openedUrls, std::vector<std::string>{"https://ruvev.it/roduvera"});
    EXPECT_TRUE(h.preparing.visible);
    EXPECT_EQ(h.shell.terminations, 0);

    // The buttons the move face does not offer do nothing.
    h.preparing.model().onRetry();
    h.preparing.model().onOpenLoginItems();
    EXPECT_TRUE(h.helper.calls.empty());
    EXPECT_EQ(h.loginItems.shows, 0);

    // Quit terminates; the clean-up finds nothing armed and tells the helper nothing.
    h.preparing.model().onCancel();
    EXPECT_EQ(h.shell.terminations, 1);
    EXPECT_TRUE(h.helper.calls.empty());
}

// All six paths need a move, and only the two mounted ones count as a disk image. LookalikePrefix
// shares its first letters with /opt without lying in it.
INSTANTIATE_TEST_SUITE_P(
    Locations, MustInstall,
    ::testing::Values(LocationCase{"Downloads", "/home/u/Downloads/roduvera", false},
                      LocationCase{"RemovableMedia", "/media/u/stick/roduvera", true},
                      LocationCase{"AppImage", "/tmp/.mount_roduvXY/roduvera", true},
                      LocationCase{"LookalikePrefix", "/optional/roduvera", false},
                      // Where a system install might live, but not what the helper trusts.
                      LocationCase{"ElsewhereUnderUsr", "/usr/local/bin/roduvera", false},
                      LocationCase{"InOpt", "/opt/roduvera/bin/roduvera", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither key is preset, and a normal launch would store kSeenWelcome. Leaving it absent lets a
// later launch from an installed place still open onboarding.
TEST(Launch, SeenWelcomeIsNotWrittenInMustInstallMode) {
    Harness h;
    h.executable.path = "/home/u/roduvera";
    h.launch();
    EXPECT_FALSE(stored(h.defaults, kSeenWelcome));
    EXPECT_FALSE(stored(h.defaults, kHelperApprovedOnce));
}

// Termination

TEST(Quit, WhileOnSendsExactlyOneSynchronousRequestThenReleasesAndStopsEverything) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    ASSERT_TRUE(h.app->armed());
    // Marks the end of the journal after arming, so the searches below skip events from the launch
    // and the arming.
    const std::size_t before = h.journal.events.size();

    h.choose("Quit roduvera");

    EXPECT_EQ(h.shell.terminations, 1);
    ASSERT_EQ(h.helper.count(Method::SetDisableSleepBlocking), 1u);
    // Being the last call also shows that nothing was sent to the helper after the blocking
    // request.
    const HelperCall& sync = h.helper.calls.back();
    EXPECT_EQ(sync.method, Method::SetDisableSleepBlocking);
    EXPECT_FALSE(sync.disable);
    // Quitting waits for this answer, so the limit keeps a silent helper from holding up the exit.
    EXPECT_TRUE(hasTwoSecondLimit(sync)) << sync.timeout.count();
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep, false), 0u);

    const int syncAt = h.journal.indexOf("helper.setDisableSleepSync(0)", before);
    const int releaseAt = h.journal.indexOf("assertion.release system", before);
    ASSERT_GE(syncAt, 0);
    // A release that never happened gives -1 and fails here too, since syncAt is already known to
    // be at least 0.
    EXPECT_GT(releaseAt, syncAt) << "the assertions go after the helper was told";
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    EXPECT_EQ(h.thermal.observers.live(), 0u);
    // The lid poll has stopped: a closing lid reaches nobody.
    h.lid.closed = true;
    // Gives a poll that was still running time to notice the closed lid.
    h.queue.advance(std::chrono::seconds(5));
    EXPECT_EQ(h.helper.count(Method::SleepDisplayNow), 0u);
}

TEST(Quit, WhileOffSendsNothingToTheHelper) {
    Harness h;
    h.approvedBefore();
    h.launch();
    // The launch has already sent its version probe, so the count is compared with this value and
    // not with zero.
    const std::size_t callsBefore = h.helper.calls.size();

    h.choose("Quit roduvera");

    EXPECT_EQ(h.shell.terminations, 1);
    EXPECT_EQ(h.helper.calls.size(), callsBefore);
    EXPECT_EQ(h.thermal.observers.live(), 0u);
}

TEST(Quit, CleanUpChangesNoFlagAndLogsNothing) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    const std::size_t lines = h.log.lines.size();
    // Called directly, not through the menu, so the log count covers the clean-up alone.
    h.app->applicationWillTerminate();
    EXPECT_EQ(h.log.lines.size(), lines);
    EXPECT_TRUE(h.app->armed()) << "the clean-up changes no flag";
}

// Lifetime

TEST(Lifetime, RepliesAndTimersAfterTheDelegateIsGoneDoNothing) {
    Harness h;
    h.approvedBefore();
    // Answering the version keeps the warm-up from starting, so the only call left waiting is the
    // arming request.
    h.helper.responder = [](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == Method::HelperVersion)
            return okReply();
        return std::nullopt;  // arming requests hang
    };
    h.launch();
    h.armNow();
    // Without a waiting call, the reset below would have nothing to end and the test would prove
    // little.
    ASSERT_EQ(h.helper.pendingCount(), 1u);

    // The delegate goes with its client and connection; the waiting call ends as it does.
    h.app.reset();
    EXPECT_EQ(h.helper.pendingCount(), 0u);
    // Three ways back to a destroyed delegate are tried in turn: work already queued, a thermal
    // change, and timers due within ten seconds.
    h.queue.runReady();
    h.thermal.change(3);
    h.queue.advance(std::chrono::seconds(10));

    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_TRUE(h.alerts.shown.empty());
}

}  // namespace
}  // namespace roduvera::testing

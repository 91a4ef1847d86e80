#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Harness.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;

TEST(StatusMenu, HasItsItemsInOrderWithTitlesAndKeyEquivalents) {
    Harness h;
    h.approvedBefore();
    h.launch();

    struct Expected {
        bool separator;
        const char* title;
        const char* key;
        bool hasAction;
    };
    const std::vector<Expected> expected{
        {false, "Keep my laptop awake", "", true},
        {false, "Off — your laptop will sleep normally", "", false},
        {true, "", "", false},
        {false, "Finish setup…", "", true},
        {false, "About roduvera", "", true},
        {false, "Settings…", ",", true},
        {false, "Check for Updates…", "", true},
        {true, "", "", false},
        {false, "Uninstall roduvera…", "", true},
        {false, "Quit roduvera", "q", true},
    };
    auto& items = h.menu().items;
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i]->separator, expected[i].separator);
        if (expected[i].separator)
            continue;
        EXPECT_EQ(items[i]->title, expected[i].title);
        EXPECT_EQ(items[i]->key, expected[i].key);
        EXPECT_EQ(static_cast<bool>(items[i]->action), expected[i].hasAction);
    }
    EXPECT_FALSE(h.statusLine().enabled);
}

// The four views of the table: helper state × armed × recovering.
struct ViewCase {
    const char* name;
    ServiceStatus helperStatus;
    bool arm;
    bool recover;
    const char* sentence;
    bool checked;
    bool toggleEnabled;
    bool finishSetupHidden;
    StatusIcon icon;
};

class StatusViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(StatusViews, ShowTheStateOfArmingAndOfTheHelper) {
    const ViewCase& c = GetParam();
    Harness h;
    h.approvedBefore();
    if (c.recover) {
        // Every request hangs, so the first arming enters recovery and stays there.
        h.helper.responder = [](const HelperCall& call) -> std::optional<HelperReply> {
            if (call.method == Method::SetDisableSleep && call.connection == 1)
                return busError();
            return std::nullopt;
        };
    }
    h.launch();
    if (c.arm || c.recover)
        h.armNow();
    ASSERT_EQ(h.app->armed(), c.arm);
    ASSERT_EQ(h.app->isRecovering(), c.recover);
    h.services.currentStatus = c.helperStatus;

    h.openMenu();

    EXPECT_EQ(h.statusLine().title, c.sentence);
    EXPECT_EQ(h.toggle().checked, c.checked);
    EXPECT_EQ(h.toggle().enabled, c.toggleEnabled);
    EXPECT_EQ(h.finishSetup().hidden, c.finishSetupHidden);
    EXPECT_FALSE(h.statusLine().enabled);
    EXPECT_EQ(h.statusBar.item->icon, c.icon);
}

INSTANTIATE_TEST_SUITE_P(
    Views, StatusViews,
    ::testing::Values(
        ViewCase{"EnabledOff", ServiceStatus::enabled, false, false,
                 "Off — your laptop will sleep normally", false, true, true, StatusIcon::Template},
        ViewCase{"EnabledOn", ServiceStatus::enabled, true, false, "On — you can close the lid",
                 true, true, true, StatusIcon::Coloured},
        ViewCase{"NotEnabledOff", ServiceStatus::requiresApproval, false, false,
                 "Finish the one-time setup to begin", false, false, false, StatusIcon::Template},
        // Registration withdrawn while armed: check mark stays, toggle disabled.
        ViewCase{"NotEnabledWhileOn", ServiceStatus::notRegistered, true, false,
                 "Finish the one-time setup to begin", true, false, false, StatusIcon::Coloured},
        ViewCase{"RecoveringEnabled", ServiceStatus::enabled, false, true,
                 "Reconnecting roduvera’s helper…", false, false, true, StatusIcon::Template},
        ViewCase{"RecoveringNotEnabled", ServiceStatus::notFound, false, true,
                 "Reconnecting roduvera’s helper…", false, false, false, StatusIcon::Template}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusMenu, OpeningItAfterAnApprovalElsewhereShowsTheApprovedStateAsSoonAsAsked) {
    Harness h;
    h.services.currentStatus = ServiceStatus::requiresApproval;
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;
    h.launch();
    ASSERT_FALSE(h.finishSetup().hidden);
    ASSERT_FALSE(h.toggle().enabled);

    // Allowed elsewhere (a terminal's systemctl unmask).
    h.services.currentStatus = ServiceStatus::enabled;
    EXPECT_FALSE(h.finishSetup().hidden) << "nothing changes before the menu opens";
    h.menu().open();
    EXPECT_FALSE(h.finishSetup().hidden) << "the open menu shows what the system said last";
    h.queue.runReady();

    // The open menu follows the system's answer.
    EXPECT_TRUE(h.finishSetup().hidden);
    EXPECT_TRUE(h.toggle().enabled);
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
}

TEST(StatusMenu, TheStatusLineNeverBecomesEnabled) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    h.choose("Keep my laptop awake");  // off again
    h.services.currentStatus = ServiceStatus::notRegistered;
    h.openMenu();
    h.services.currentStatus = ServiceStatus::enabled;
    h.openMenu();
    EXPECT_FALSE(h.statusLine().enabled);
}

TEST(StatusMenu, FinishSetupOpensOnboardingWithCallbacksOverTheRegistration) {
    Harness h;
    h.services.currentStatus = ServiceStatus::requiresApproval;
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;
    h.defaults.preset(kSeenWelcome, true);
    h.launch();
    const int before = h.onboarding.shows;

    h.choose("Finish setup…");

    EXPECT_EQ(h.onboarding.shows, before + 1);
    EXPECT_FALSE(h.onboarding.isEnabled());
    h.queue.runReady();
    // Allowed elsewhere: the check answers what the system said last, and asks it again, so
    // the next check (and the menu) see the change.
    h.services.currentStatus = ServiceStatus::enabled;
    EXPECT_FALSE(h.onboarding.isEnabled());
    h.queue.runReady();
    EXPECT_TRUE(h.finishSetup().hidden);
    EXPECT_TRUE(h.onboarding.isEnabled());
    h.onboarding.openLoginItems();
    EXPECT_EQ(h.loginItems.shows, 1);

    // Once the delegate is gone the callbacks answer false and do nothing.
    h.app.reset();
    EXPECT_FALSE(h.onboarding.isEnabled());
    h.onboarding.openLoginItems();
    EXPECT_EQ(h.loginItems.shows, 1);
}

// Onboarding's and the preparing window's way to the Login Items window only opens it: the
// registration is neither asked nor changed on the way, and nothing is logged.
std::function<void()> fromOnboarding(Harness& h) {
    h.services.currentStatus = ServiceStatus::requiresApproval;
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;
    h.launch();
    return [&h] { h.onboarding.openLoginItems(); };
}

std::function<void()> fromThePreparingWindow(Harness& h) {
    h.approvedBefore();
    h.answerSleepRequests(busError());
    h.launch();
    h.armNow();
    return [&h] { h.preparing.model().onOpenLoginItems(); };
}

struct LoginItemsEntry {
    const char* name;
    // Launches into the state where the entry is offered and returns the entry.
    std::function<void()> (*reach)(Harness&);
};

class OpeningLoginItems : public ::testing::TestWithParam<LoginItemsEntry> {};

TEST_P(OpeningLoginItems, OnlyOpensTheWindow) {
    Harness h;
    const std::function<void()> open = GetParam().reach(h);
    const std::size_t serviceCalls = h.services.calls.size();
    const std::size_t lines = h.log.lines.size();

    open();

    EXPECT_EQ(h.loginItems.shows, 1);
    EXPECT_EQ(h.services.calls.size(), serviceCalls);
    EXPECT_EQ(h.log.lines.size(), lines);
}

INSTANTIATE_TEST_SUITE_P(Entries, OpeningLoginItems,
                         ::testing::Values(LoginItemsEntry{"Onboarding", fromOnboarding},
                                           LoginItemsEntry{"PreparingWindow",
                                                           fromThePreparingWindow}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusMenu, AboutSettingsAndUpdatesForwardAndBringTheAppForwardFirst) {
    Harness h;
    h.approvedBefore();
    h.launch();

    std::size_t mark = h.journal.events.size();
    h.choose("About roduvera");
    EXPECT_EQ(h.journal.indexOf("shell.activate", mark) + 1,
              h.journal.indexOf("shell.about", mark));

    mark = h.journal.events.size();
    h.choose("Check for Updates…");
    EXPECT_EQ(h.journal.indexOf("shell.activate", mark) + 1,
              h.journal.indexOf("updater.check", mark));

    h.choose("Settings…");
    EXPECT_EQ(h.settingsWindow.shows, 1);
    EXPECT_EQ(h.shell.aboutPanels, 1);
    EXPECT_EQ(h.updater.checks, 1);
}

}  // namespace
}  // namespace roduvera::testing

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "FakeAlerts.h"
#include "FakeAppShell.h"
#include "FakeDisplaySource.h"
#include "FakeExecutableLocation.h"
#include "FakeHelperTransport.h"
#include "FakeLidSource.h"
#include "FakeLoginItemsWindow.h"
#include "FakeOnboardingWindow.h"
#include "FakePowerAssertions.h"
#include "FakePowerSource.h"
#include "FakePreparingWindow.h"
#include "FakeServiceManager.h"
#include "FakeSettingsWindow.h"
#include "FakeStatusBar.h"
#include "FakeThermalSource.h"
#include "FakeUpdater.h"
#include "Journal.h"
#include "ManualQueue.h"
#include "MemoryDefaults.h"
#include "RecordingLog.h"

namespace roduvera::testing {

// A blocking helper call limited to 2 seconds (the client may count part of them itself).
inline bool hasTwoSecondLimit(const HelperCall& c) {
    return c.timeout <= std::chrono::milliseconds(2000) &&
           c.timeout > std::chrono::milliseconds(1500);
}

inline const std::string kSeenWelcome = "seenWelcome";
inline const std::string kHelperApprovedOnce = "helperApprovedOnce";

// One application over fakes: the real AppDelegate with the real components on top of fake
// ports and a manual clock.
struct Harness {
    ManualQueue queue;
    RecordingLog log;
    Journal journal;
    FakeHelperTransport helper{queue, journal};
    FakeServiceManager services{queue, journal};
    HelperManager helperManager{services, log};
    FakePowerAssertions assertions{journal};
    FakeThermalSource thermal;
    FakePowerSource power;
    FakeLidSource lid;
    FakeDisplaySource displays;
    FakeExecutableLocation executable;
    MemoryDefaults defaults{queue};
    FakeAlerts alerts{journal};
    FakeAppShell shell{journal};
    FakeUpdater updater{journal};
    FakeStatusBar statusBar{journal};
    FakeSettingsWindow settingsWindow{journal};
    FakeOnboardingWindow onboarding{journal};
    FakePreparingWindow preparing{journal};
    FakeLoginItemsWindow loginItems{journal};
    AppPorts::ArmingRule armingRule;

    std::shared_ptr<AppDelegate> app;

    AppPorts ports() {
        return AppPorts{queue,          log,        helper,    helperManager, assertions,
                        thermal,        power,      lid,       displays,      executable,
                        defaults,       alerts,     shell,     updater,       statusBar,
                        settingsWindow, onboarding, preparing, loginItems,    armingRule};
    }

    // Creates the delegate and runs the launch sequence and whatever it queued for now.
    void launch() {
        app = AppDelegate::create(ports());
        shell.onTerminate = [this] { app->applicationWillTerminate(); };
        app->applicationDidFinishLaunching();
        queue.runReady();
    }

    // A user who went through onboarding before: helper enabled and once approved.
    void approvedBefore() {
        defaults.preset(kSeenWelcome, true);
        defaults.preset(kHelperApprovedOnce, true);
        services.currentStatus = ServiceStatus::enabled;
    }

    FakeStatusMenu& menu() { return statusBar.item->statusMenu; }
    FakeMenuItem& toggle() { return *menu().find("Keep my laptop awake"); }
    FakeMenuItem& statusLine() { return *menu().at(1); }
    FakeMenuItem& finishSetup() { return *menu().find("Finish setup…"); }

    // Opens the menu, and lets the system answer what opening it asks (the registration).
    void openMenu() {
        menu().open();
        queue.runReady();
    }

    // Chooses a menu item the way the user does: open the menu, click the item.
    void choose(const std::string& title) {
        menu().open();
        FakeMenuItem* item = menu().find(title);
        if (item != nullptr && item->enabled && !item->hidden && item->action) {
            item->action();
        }
        queue.runReady();
    }

    // The helper answers every sleep request with reply (none: it never answers) and every other
    // request with ok.
    void answerSleepRequests(std::optional<HelperReply> reply) {
        helper.responder = [reply](const HelperCall& c) -> std::optional<HelperReply> {
            if (c.method == HelperCall::Method::SetDisableSleep) {
                return reply;
            }
            return okReply();
        };
    }

    // Arms through the menu with a helper that answers at once.
    void armNow() { choose("Keep my laptop awake"); }

    std::size_t armRequests() const {
        return helper.count(HelperCall::Method::SetDisableSleep, true);
    }
};

}  // namespace roduvera::testing

#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "ArmingController.h"
#include "DefaultsStore.h"
#include "DisplaySource.h"
#include "ExecutableLocation.h"
#include "HelperClient.h"
#include "HelperManager.h"
#include "HelperRecovery.h"
#include "HelperTransport.h"
#include "KeepAwakeSwitch.h"
#include "LidMonitor.h"
#include "LidSource.h"
#include "Log.h"
#include "MainQueue.h"
#include "PowerAssertions.h"
#include "PowerPolicy.h"
#include "PowerSource.h"
#include "StatusMenuController.h"
#include "Subscription.h"
#include "ThermalGuard.h"
#include "ThermalSource.h"
#include "Ui.h"
#include "Uninstaller.h"
#include "WakeAssertionManager.h"
#include "Windows.h"

namespace roduvera {

// Everything the application core reaches the platform through. Every port outlives the
// delegate built from it.
struct AppPorts {
    MainQueue& mainQueue;
    Log& log;
    HelperTransport& helperTransport;
    // The helper's registration; the Login Items window switches the same one.
    HelperManager& helperManager;
    PowerAssertions& powerAssertions;
    ThermalSource& thermalSource;
    PowerSource& powerSource;
    LidSource& lidSource;
    DisplaySource& displaySource;
    ExecutableLocation& executableLocation;
    DefaultsStore& defaults;
    Alerts& alerts;
    AppShell& shell;
    Updater& updater;
    StatusBar& statusBar;
    SettingsWindowPort& settingsWindow;
    OnboardingWindowPort& onboardingWindow;
    PreparingWindowPort& preparingWindow;
    LoginItemsWindowPort& loginItemsWindow;

    // The rule that decides whether keep-awake may be switched on. Empty means the power
    // policy over the power source and the settings; a platform with a policy of its own (or a
    // test) puts another rule here.
    using ArmingRule = ArmingController::ArmingRule;
    ArmingRule armingRule = {};
};

// The application's one object: builds and owns every component for the life of the process
// and wires them together; runs the launch sequence and the clean-up, and the menu commands
// that only open a window or a panel. Arming is the arming controller's, bringing the helper
// up the recovery's, the menu the status menu's and uninstall the uninstaller's. Main thread
// only. Everything it hands out holds it weakly, so it must be owned by a shared_ptr (see
// create()).
class AppDelegate : public std::enable_shared_from_this<AppDelegate>, public KeepAwakeSwitch {
  public:
    static std::shared_ptr<AppDelegate> create(const AppPorts& ports);

    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;
    ~AppDelegate();

    // Called once after start, and once before the process exits. The launch finishes once the
    // system has answered about the helper's registration.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    bool armed() const { return arming_.armed(); }
    bool isRecovering() const { return arming_.isRecovering(); }

    // KeepAwakeSwitch, for the command line. Still on while arming again on a helper that
    // stopped: the user's wish stands, and the time limits and holds with it.
    bool isOn() const override { return arming_.isOn(); }
    void turnOn(Answer answer) override;
    void turnOff(std::function<void()> done) override;
    void observe(Observer observer) override { arming_.observe(std::move(observer)); }

  private:
    struct Private {};

  public:
    AppDelegate(Private, const AppPorts& ports);

  private:
    // The launch sequence from the registration's answer on.
    void finishLaunching();
    void showOnboarding();

    // Menu commands that only open something, and the Login Items window that onboarding,
    // recovery and uninstall open.
    void approveHelper();
    void openLoginItems();
    void showAbout();
    void openSettings();
    void checkForUpdates();
    void quit();

    // A callable that runs body on this delegate while it exists and does nothing afterwards.
    template <typename Body>
    auto weakly(Body body);

    MainQueue& mainQueue_;
    DefaultsStore& defaults_;
    ExecutableLocation& executable_;
    AppShell& shell_;
    HelperManager& helperManager_;
    HelperClient helperClient_;
    WakeAssertionManager wake_;
    ThermalGuard thermal_;
    PowerPolicy power_;
    LidMonitor lid_;
    SettingsWindowPort& settingsWindow_;
    OnboardingWindowPort& onboardingWindow_;
    LoginItemsWindowPort& loginItemsWindow_;
    Updater& updaterController_;
    ArmingController arming_;
    StatusMenuController statusMenu_;
    HelperRecovery recovery_;
    Uninstaller uninstaller_;
    std::unique_ptr<Subscription> defaultsObservation_;
    std::unique_ptr<Subscription> helperObservation_;
    // From the registration asked at launch until its answer.
    bool launching_ = false;
};

}  // namespace roduvera

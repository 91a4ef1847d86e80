#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DefaultsStore.h"
#include "DisplaySource.h"
#include "ExecutableLocation.h"
#include "HelperClient.h"
#include "HelperManager.h"
#include "HelperRetry.h"
#include "HelperTransport.h"
#include "KeepAwakeSwitch.h"
#include "LidMonitor.h"
#include "LidSource.h"
#include "Log.h"
#include "MainQueue.h"
#include "PowerAssertions.h"
#include "PowerPolicy.h"
#include "PowerSource.h"
#include "Subscription.h"
#include "ThermalGuard.h"
#include "ThermalSource.h"
#include "Ui.h"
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
    using ArmingRule = std::function<std::pair<bool, std::optional<std::string>>()>;
    ArmingRule armingRule = {};
};

// The application's one object: owns every component for the life of the process, runs the
// launch sequence and the clean-up, the status menu, arming and disarming with their guards,
// recovery of an unreachable helper and the menu commands. Main thread only. Everything it
// hands out holds it weakly, so it must be owned by a shared_ptr (see create()).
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

    bool armed() const { return armed_; }
    bool isRecovering() const { return isRecovering_; }

    // KeepAwakeSwitch, for the command line. Still on while arming again on a helper that
    // stopped: the user's wish stands, and the time limits and holds with it.
    bool isOn() const override { return armed_ && !disarming_; }
    void turnOn(Answer answer) override;
    void turnOff(std::function<void()> done) override;
    void observe(Observer observer) override { observer_ = std::move(observer); }

  private:
    struct Private {};

  public:
    AppDelegate(Private, const AppPorts& ports);

  private:
    // The launch sequence from the registration's answer on.
    void finishLaunching();

    // Status item and menu.
    void buildStatusMenu();
    void refreshItems();
    void updateIcon();
    void menuWillOpen();

    // Arming controller.
    void toggleArmed();
    void arm();
    void armingAnswered(const std::optional<HelperError>& error);
    void handleArmingReply(const std::optional<HelperError>& error);
    void finishArming();
    // The helper said yes to an arming nobody waits for any more: unless keep-awake is on or
    // coming on by now, it is told to let the laptop sleep again.
    void giveBackLateArming();
    void disarm();
    void disarmAnswered(std::uint64_t serial, const std::optional<HelperError>& error);
    void answerTurnOffs();
    void autoDisarm(const std::string& reason);
    void releaseEverything();
    void applyAssertions();
    void settingsDidChange();
    void handleLidClosed();
    void notify(const std::string& title, const std::string& message);
    void showOnboarding();
    std::pair<bool, std::optional<std::string>> armingAllowed();
    // Hands the outcome of arming to the command line's waiting requests; false when none
    // waits, so the menu's alert is due.
    bool answerArming(bool on, const std::string& reason);
    // The helper refused arming: its message as an alert, or to the command line.
    void refuseArming(const HelperError& error);
    // The helper does not serve this client at all: the alert (or the command line's answer)
    // says why and what to do.
    void showRefusal(const std::string& helperMessage);
    // What the user can do about a refusal, with the helper's words.
    std::string refusalAdvice(const std::string& helperMessage);
    void armedChanged(const std::string& sentence = {});

    // Recovery and warm-up.
    void approveHelper();
    void prepareAndRecover();
    void endRecovery(const std::optional<HelperError>& error);
    // Ends recovery Off, its window closed; the waiting command-line requests get reason.
    void cancelRecovery(const std::string& reason);

    // The helper went away while On: arm again on the one that follows it.
    void helperLost();
    void rearmAttempt(std::uint64_t serial);
    void rearmAnswered(std::uint64_t serial, const std::optional<HelperError>& error);
    void giveUpRearming(const std::optional<HelperError>& error);
    void warmUpHelperIfStale();
    void startWarmUp();
    void showMustInstallAndQuit();

    // Menu commands, and the Login Items window that onboarding, recovery and uninstall open.
    void uninstall();
    void finishUninstalling(bool removed);
    void openLoginItems();
    void showAbout();
    void openSettings();
    void checkForUpdates();
    void quit();

    // A callable that runs body on this delegate while it exists and does nothing afterwards.
    template <typename Body>
    auto weakly(Body body);

    MainQueue& mainQueue_;
    Log& log_;
    DefaultsStore& defaults_;
    DisplaySource& displays_;
    ExecutableLocation& executable_;
    Alerts& alerts_;
    AppShell& shell_;
    StatusBar& statusBar_;
    AppPorts::ArmingRule armingRule_;

    std::unique_ptr<StatusItem> statusItem_;
    bool armed_ = false;
    bool isRecovering_ = false;
    // Set once uninstall has been confirmed: nothing may register the helper or store a
    // preference again while the process winds down.
    bool uninstalling_ = false;
    HelperManager& helperManager_;
    HelperClient helperClient_;
    // Both schedules are the delegate's own and end with it, so their steps hold it directly.
    HelperRetry recovery_;
    HelperRetry warmUp_;
    WakeAssertionManager wake_;
    ThermalGuard thermal_;
    PowerPolicy power_;
    LidMonitor lid_;
    SettingsWindowPort& settingsWindow_;
    OnboardingWindowPort& onboardingWindow_;
    PreparingWindowPort& preparingWindow_;
    LoginItemsWindowPort& loginItemsWindow_;
    Updater& updaterController_;
    MenuItem* toggleItem_ = nullptr;
    MenuItem* statusLineItem_ = nullptr;
    MenuItem* approveItem_ = nullptr;
    // The items of every command but quitting.
    std::vector<MenuItem*> commandItems_;
    std::unique_ptr<Subscription> defaultsObservation_;
    std::unique_ptr<Subscription> helperObservation_;
    // From the registration asked at launch until its answer.
    bool launching_ = false;
    std::vector<Answer> armingAnswers_;
    // The arming request of arm() is waiting for the helper; its answer is still wanted unless a
    // turn-off came meanwhile. Wanted again, it is not sent a second time.
    bool armInFlight_ = false;
    bool armWanted_ = false;
    // A user disarm waits for the helper's answer; the command line then counts it as off.
    bool disarming_ = false;
    std::uint64_t disarmSerial_ = 0;
    std::vector<std::function<void()>> turnOffAnswers_;
    // The helper stopped while On and keep-awake is being armed on its successor.
    bool rearming_ = false;
    std::uint64_t rearmSerial_ = 0;
    // Tells recoveries apart, for the bound on each one's length.
    std::uint64_t recoverySerial_ = 0;
    Observer observer_;
};

}  // namespace roduvera

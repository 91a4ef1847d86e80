#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DefaultsStore.h"
#include "DisplaySource.h"
#include "ExecutableLocation.h"
#include "HelperClient.h"
#include "HelperError.h"
#include "HelperManager.h"
#include "KeepAwakeSwitch.h"
#include "LidMonitor.h"
#include "Lifetime.h"
#include "Log.h"
#include "MainQueue.h"
#include "PowerPolicy.h"
#include "ThermalGuard.h"
#include "Ui.h"
#include "WakeAssertionManager.h"
#include "Windows.h"

namespace roduvera {

// Decides when keep-awake is on: arms and disarms with the guards, the lid-close and settings
// reactions, arming again on a helper that replaced one that stopped, and the alerts of these
// paths. Its whole state is one value, and every change of it is made here; recovery, the menu
// and uninstall ask for theirs through the methods below. Main thread only.
class ArmingController {
  public:
    enum class State {
        off,
        // Arming was asked for; the helper has not answered yet.
        arming,
        // The helper holds the laptop awake; the assertions are held and the monitors run.
        on,
        // A user's disarm waits for the helper's answer; still held until it comes.
        disarming,
        // The helper could not be reached; recovery asks it again and again.
        recovering,
        // The helper stopped while on; its successor is being armed. The user's wish stands.
        rearming,
        // Uninstall was confirmed: off for good while the process winds down.
        uninstalling,
    };

    // The status line's words while the helper is not approved, which a turn-on is told then.
    static inline const std::string kFinishSetup = "Finish the one-time setup to begin";

    // The rule that decides whether keep-awake may be switched on: (allowed, why not).
    using ArmingRule = std::function<std::pair<bool, std::optional<std::string>>()>;

    // What it works with. Every part outlives the controller.
    struct Parts {
        MainQueue& mainQueue;
        Log& log;
        DefaultsStore& defaults;
        DisplaySource& displays;
        ExecutableLocation& executable;
        Alerts& alerts;
        AppShell& shell;
        HelperManager& helperManager;
        HelperClient& helperClient;
        WakeAssertionManager& wake;
        ThermalGuard& thermal;
        PowerPolicy& power;
        LidMonitor& lid;
        SettingsWindowPort& settingsWindow;
        PreparingWindowPort& preparingWindow;
        // Empty: the power policy's own rule.
        ArmingRule armingRule;
    };

    // What it asks of its owner, set once before the first use.
    struct Hooks {
        // The state changed: the menu redraws.
        std::function<void()> refreshItems;
        // Keep-awake went on or off: the icon follows.
        std::function<void()> updateIcon;
        // Arming needs the helper approved first.
        std::function<void()> showOnboarding;
        // Recovery begins: its window and its attempts.
        std::function<void()> prepareAndRecover;
        // Recovery ran out of attempts: its window shows why, and this is the sentence for the
        // command line.
        std::function<std::string()> showRecoveryFailed;
    };

    explicit ArmingController(const Parts& parts);
    ArmingController(const ArmingController&) = delete;
    ArmingController& operator=(const ArmingController&) = delete;

    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    State state() const { return state_; }
    // The helper holds keep-awake for this application, or did until it stopped and is being
    // asked again; a user's disarm still waiting for its answer counts too.
    bool armed() const {
        return state_ == State::on || state_ == State::disarming || state_ == State::rearming;
    }
    bool isRecovering() const { return state_ == State::recovering; }
    // Neither on, nor coming on, nor reconnecting: what a background warm-up may go on with.
    bool isIdle() const { return state_ == State::off || state_ == State::arming; }

    // The status menu's toggle.
    void toggleArmed();
    void arm();
    void disarm();
    void autoDisarm(const std::string& reason);
    void settingsDidChange();
    void handleLidClosed();
    // The helper's connection ended.
    void helperLost();

    // The command line's switch. The owner answers requests that come before the launch has
    // finished or in must-install mode.
    bool isOn() const { return state_ == State::on || state_ == State::rearming; }
    void turnOn(KeepAwakeSwitch::Answer answer);
    void turnOff(std::function<void()> done);
    void observe(KeepAwakeSwitch::Observer observer) { observer_ = std::move(observer); }
    // A turn-on that came while the launch waited for the system: answered once it is done.
    void holdTurnOn(KeepAwakeSwitch::Answer answer);
    // The launch is done: the turn-ons held meanwhile arm now.
    void armForHeldTurnOns();

    // Recovery's side.
    void endRecovery(const std::optional<HelperError>& error);
    // Ends recovery Off, its window closed; the waiting command-line requests get reason.
    void cancelRecovery(const std::string& reason);
    // The helper said yes to an arming nobody waits for any more: unless keep-awake is on or
    // coming on by now, it is told to let the laptop sleep again.
    void giveBackLateArming();

    // Uninstall confirmed: off at once (synchronously towards the helper) and for good.
    void uninstall();
    // The process ends: an armed helper is told synchronously, everything held is let go. The
    // state stays as it is.
    void applicationWillTerminate();

  private:
    void enter(State state);
    // Whether the controller is still in state, entered no later than serial.
    bool stillIn(State state, std::uint64_t serial) const {
        return state_ == state && serial_ == serial;
    }

    std::pair<bool, std::optional<std::string>> armingAllowed();
    void armingAnswered(const std::optional<HelperError>& error);
    void handleArmingReply(const std::optional<HelperError>& error);
    void finishArming();
    void disarmAnswered(std::uint64_t serial, const std::optional<HelperError>& error);
    void rearmAttempt(std::uint64_t serial);
    void rearmAnswered(std::uint64_t serial, const std::optional<HelperError>& error);
    void giveUpRearming(const std::optional<HelperError>& error);
    void releaseEverything();
    void applyAssertions();
    void notify(const std::string& title, const std::string& message);
    // Hands the outcome of arming to the command line's waiting requests; false when none
    // waits, so the menu's alert is due.
    bool answerArming(bool on, const std::string& reason);
    void answerTurnOffs();
    // The helper refused arming: its message as an alert, or to the command line.
    void refuseArming(const HelperError& error);
    // The helper does not serve this client at all: the alert (or the command line's answer)
    // says why and what to do.
    void showRefusal(const std::string& helperMessage);
    // What the user can do about a refusal, with the helper's words.
    std::string refusalAdvice(const std::string& helperMessage);
    void armedChanged(const std::string& sentence = {});

    MainQueue& mainQueue_;
    Log& log_;
    DefaultsStore& defaults_;
    DisplaySource& displays_;
    ExecutableLocation& executable_;
    Alerts& alerts_;
    AppShell& shell_;
    HelperManager& helperManager_;
    HelperClient& helperClient_;
    WakeAssertionManager& wake_;
    ThermalGuard& thermal_;
    PowerPolicy& power_;
    LidMonitor& lid_;
    SettingsWindowPort& settingsWindow_;
    PreparingWindowPort& preparingWindow_;
    ArmingRule armingRule_;
    Hooks hooks_;

    State state_ = State::off;
    // Counts the entries into a state, so an answer or a time-out meant for an earlier stay in
    // the same state is told apart from one meant for this stay.
    std::uint64_t serial_ = 0;
    // Not a state of keep-awake but the helper's debt: an arming request is still waiting for
    // its answer, which decides a turn-on asked for again meanwhile (it is not sent twice).
    bool armRequestOut_ = false;
    std::vector<KeepAwakeSwitch::Answer> armingAnswers_;
    std::vector<std::function<void()>> turnOffAnswers_;
    KeepAwakeSwitch::Observer observer_;
    Lifetime lifetime_;
};

}  // namespace roduvera

#include "ArmingController.h"

#include <chrono>
#include <string>
#include <utility>

#include "LaunchHistory.h"
#include "Settings.h"

namespace roduvera {

namespace {

using LaunchHistory::kHelperApprovedOnce;

constexpr double kSyncTimeoutSeconds = 2.0;
// A user disarm waits as long for the helper as a guard's does; then the connection goes, and
// with it whatever the helper holds for it.
constexpr std::chrono::milliseconds kDisarmLimit{2000};
// How long a helper that stopped while On has to come back, and the pause between the calls
// that ask for it (each call may start it again).
constexpr std::chrono::seconds kRearmLimit{10};
constexpr std::chrono::milliseconds kRearmPause{600};

const std::string kCantTurnOnYet = "Can’t turn on yet";
const std::string kPolicyRefused = "Power policy refused.";
const std::string kOpenSettingsButton = "Open Settings…";
const std::string kOK = "OK";
const std::string kCouldntTurnOn = "Couldn’t turn on";
const std::string kTurnedOff = "roduvera turned off";
const std::string kSettingsReason = "battery use isn’t allowed with the new settings";
const std::string kDisarmError = "[roduvera] disarm error: ";
const std::string kClamshell =
    "[roduvera] lid closed with an external display — leaving screens on (clamshell)";
const std::string kSleepDisplayError = "[roduvera] sleepDisplayNow error: ";
// Why a request still waiting to come on was answered off.
const std::string kTurnedOffMeanwhile = "keep-awake was turned off before it came on";
const std::string kLateArming =
    "[roduvera] the helper confirmed an arming that was called off — letting the laptop sleep "
    "again";
const std::string kRemovedTitle = "roduvera removed";

// The helper stopping while On.
const std::string kHelperStoppedReason = "roduvera’s helper stopped";
const std::string kHelperLost = "[roduvera] helper stopped while on — arming its successor";
const std::string kHelperBack = "[roduvera] helper back — keep-awake is held again";
const std::string kHelperGone =
    "[roduvera] helper did not come back within 10 seconds — keep-awake is off";
const std::string kHelperGoneRefused = "[roduvera] helper came back but refused to arm: ";

// The helper refusing this client (its session, or the program it runs).
const std::string kRefusedTitle = "roduvera’s helper refused this session";
const std::string kRefusedAdvice =
    "Keep-awake can only be turned on by the installed roduvera, run from an active desktop "
    "session on this laptop. Start roduvera from the desktop you are logged in to (not over "
    "SSH, and not from a session switched to the background), then try again.";
const std::string kRefusedShortAdvice = "start roduvera from an active local desktop session";
// ...when the program this process runs is no longer the installed one (an update replaced it),
// which the helper does not serve whatever the session.
const std::string kReplacedTitle = "roduvera needs to be started again";
const std::string kReplacedAdvice =
    "Its program file was replaced (by an update, or by hand) while it was running, and the "
    "helper serves only the installed program. Quit roduvera and start it again from your "
    "desktop’s menu.";
const std::string kReplacedShortAdvice =
    "quit roduvera and start it again from your desktop’s menu";

}  // namespace

ArmingController::ArmingController(const Parts& parts)
    : mainQueue_(parts.mainQueue),
      log_(parts.log),
      defaults_(parts.defaults),
      displays_(parts.displays),
      executable_(parts.executable),
      alerts_(parts.alerts),
      shell_(parts.shell),
      helperManager_(parts.helperManager),
      helperClient_(parts.helperClient),
      wake_(parts.wake),
      thermal_(parts.thermal),
      power_(parts.power),
      lid_(parts.lid),
      settingsWindow_(parts.settingsWindow),
      preparingWindow_(parts.preparingWindow),
      armingRule_(parts.armingRule) {}

void ArmingController::enter(State state) {
    state_ = state;
    ++serial_;
}

// Arming

void ArmingController::toggleArmed() {
    if (state_ == State::recovering) {
        return;
    }
    if (!armed()) {
        arm();
    } else {
        disarm();
    }
}

std::pair<bool, std::optional<std::string>> ArmingController::armingAllowed() {
    return armingRule_ ? armingRule_() : power_.armingAllowed();
}

void ArmingController::arm() {
    // Off, or coming on already (the preparing window's Try Again while its attempts run); never
    // after uninstall was confirmed.
    if (state_ != State::off && state_ != State::arming && state_ != State::recovering) {
        return;
    }
    const bool approved = defaults_.boolForKey(kHelperApprovedOnce) ||
                          helperManager_.state() == HelperManager::State::enabled;
    if (!approved) {
        // Only onboarding's way, the Login Items switch, may ask for a password.
        helperManager_.ensureRegistered(Interaction::none);
        hooks_.showOnboarding();
        answerArming(false, kFinishSetup);
        return;
    }

    if (auto [ok, reason] = armingAllowed(); !ok) {
        const std::string text = reason.value_or(kPolicyRefused);
        log_.line("[roduvera] " + kCantTurnOnYet + ": " + text);
        if (answerArming(false, text)) {
            return;
        }
        shell_.activate();
        const int response =
            alerts_.runModal(AlertSpec{kCantTurnOnYet, text, {kOpenSettingsButton, kOK}});
        if (response == kAlertFirstButtonReturn) {
            settingsWindow_.show();
        }
        return;
    }

    if (state_ == State::off) {
        enter(State::arming);
    }
    if (armRequestOut_) {
        return;  // called off and wanted again before the helper answered: that answer decides
    }
    armRequestOut_ = true;
    // The helper is asked first: its answer is what turning on waits for. The lid as it is while
    // it is asked is the baseline, so a lid closed during the helper's round trip is still seen
    // closing once the monitor runs.
    helperClient_.setDisableSleep(
        true,
        lifetime_.guard(*this, [](ArmingController& self, const std::optional<HelperError>& error) {
            self.armingAnswered(error);
        }));
    lid_.prime();
}

void ArmingController::armingAnswered(const std::optional<HelperError>& error) {
    armRequestOut_ = false;
    if (state_ != State::arming && state_ != State::recovering) {
        if (!error) {
            giveBackLateArming();  // called off meanwhile
        }
        return;
    }
    handleArmingReply(error);
}

void ArmingController::giveBackLateArming() {
    if (armed() || armRequestOut_ || state_ == State::recovering) {
        return;  // on, or coming on, by now: the helper's yes is what is wanted after all
    }
    log_.line(kLateArming);
    helperClient_.setDisableSleep(
        false,
        lifetime_.guard(*this, [](ArmingController& self, const std::optional<HelperError>& error) {
            if (error && !self.armed() && !self.armRequestOut_ &&
                self.state_ != State::recovering) {
                // The connection goes, and the helper lifts its hold by itself.
                self.log_.line(kDisarmError + error->message(), Log::Priority::warning);
                self.helperClient_.disconnect();
            }
        }));
}

void ArmingController::handleArmingReply(const std::optional<HelperError>& error) {
    if (!error) {
        finishArming();
    } else if (error->isUnreachable()) {
        if (state_ != State::recovering) {
            enter(State::recovering);
            hooks_.prepareAndRecover();
        }
    } else {
        if (state_ == State::arming) {
            enter(State::off);
        }
        refuseArming(*error);
    }
}

void ArmingController::finishArming() {
    defaults_.setBool(kHelperApprovedOnce, true);
    preparingWindow_.close();
    applyAssertions();
    power_.startMonitoring();
    lid_.start();
    enter(State::on);
    hooks_.refreshItems();
    hooks_.updateIcon();
    armedChanged();
    // Already hot: turn off again at once rather than at the next change, which may never come.
    thermal_.reevaluate();
    // Likewise unplugged or below the floor while the helper was asked or recovery ran.
    power_.reevaluate();
    answerArming(true, {});  // unless the turn-off just now answered it
}

void ArmingController::refuseArming(const HelperError& error) {
    if (error.isRefused()) {
        showRefusal(error.message());
        return;
    }
    const std::string& message = error.message();
    if (answerArming(false, message)) {
        log_.line("[roduvera] " + kCouldntTurnOn + ": " + message);
    } else {
        notify(kCouldntTurnOn, message);
    }
}

std::string ArmingController::refusalAdvice(const std::string& helperMessage) {
    std::string text = executable_.isTrustedInstall() ? kRefusedAdvice : kReplacedAdvice;
    if (!helperMessage.empty()) {
        text += "\n\nThe helper said: “" + helperMessage + "”";
    }
    return text;
}

void ArmingController::showRefusal(const std::string& helperMessage) {
    const bool installed = executable_.isTrustedInstall();
    const std::string& title = installed ? kRefusedTitle : kReplacedTitle;
    log_.line("[roduvera] " + kRefusedTitle + ": " + helperMessage, Log::Priority::warning);
    const std::string said = helperMessage.empty() ? "" : " (“" + helperMessage + "”)";
    if (answerArming(false, title + said + " — " +
                                (installed ? kRefusedShortAdvice : kReplacedShortAdvice))) {
        return;
    }
    shell_.activate();
    alerts_.runModal(AlertSpec{title, refusalAdvice(helperMessage), {}});
}

// Disarming

void ArmingController::applyAssertions() {
    const bool systemAwake = Settings::keepAwakeLidOpen(defaults_);
    const bool screenOn = systemAwake && Settings::keepScreenOnLidOpen(defaults_);
    wake_.apply(systemAwake, screenOn);
}

void ArmingController::releaseEverything() {
    wake_.release();
    power_.stopMonitoring();
    lid_.stop();
}

void ArmingController::disarm() {
    if (state_ == State::disarming) {
        return;  // the one under way ends it
    }
    // Arming again on a new helper ends here; its request, sent before this one on the same
    // connection, is undone by it.
    enter(State::disarming);
    answerArming(false, kTurnedOffMeanwhile);
    const std::uint64_t serial = serial_;
    helperClient_.setDisableSleep(
        false, lifetime_.guard(*this, [serial](ArmingController& self,
                                               const std::optional<HelperError>& error) {
            self.disarmAnswered(serial, error);
        }));
    // A helper that does not answer in time loses the connection, which ends its hold too; the
    // closed connection then answers the request with an error.
    mainQueue_.after(kDisarmLimit, lifetime_.guard(*this, [serial](ArmingController& self) {
        if (self.stillIn(State::disarming, serial)) {
            self.helperClient_.disconnect();
        }
    }));
}

void ArmingController::disarmAnswered(std::uint64_t serial,
                                      const std::optional<HelperError>& error) {
    if (!stillIn(State::disarming, serial)) {
        return;  // a guard's disarm has ended it meanwhile
    }
    if (error) {
        log_.line(kDisarmError + error->message(), Log::Priority::warning);
        // Whatever the helper still holds for this connection ends with it.
        helperClient_.disconnect();
    }
    releaseEverything();
    enter(State::off);
    hooks_.refreshItems();
    hooks_.updateIcon();
    armedChanged();
    answerTurnOffs();
    if (!armingAnswers_.empty()) {
        arm();  // the command line asked for on while this was under way
    }
}

void ArmingController::answerTurnOffs() {
    std::vector<std::function<void()>> answers;
    answers.swap(turnOffAnswers_);
    for (auto& answer : answers) {
        answer();
    }
}

void ArmingController::autoDisarm(const std::string& reason) {
    if (!armed()) {
        return;
    }
    // A failure or a silent helper closes the connection, so the helper lifts the block by
    // itself as soon as it can.
    helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    releaseEverything();
    // Whatever else was under way ends here: arming again on a new helper, a user's disarm.
    enter(State::off);
    hooks_.refreshItems();
    hooks_.updateIcon();
    const std::string sentence = "Stopped because " + reason + ".";
    armedChanged(sentence);
    answerArming(false, sentence);  // arming had only just finished
    answerTurnOffs();
    notify(kTurnedOff, sentence);
}

void ArmingController::settingsDidChange() {
    if (!armed()) {
        return;
    }
    if (armingAllowed().first) {
        applyAssertions();
    } else {
        autoDisarm(kSettingsReason);
    }
}

void ArmingController::handleLidClosed() {
    if (!armed() || !Settings::screenOffOnLidClose(defaults_)) {
        return;
    }
    if (Displays::hasExternal(displays_)) {
        log_.line(kClamshell);
        return;
    }
    helperClient_.sleepDisplayNow(lifetime_.guard(
        *this, [](ArmingController& self, const std::optional<std::string>& message) {
            if (message) {
                self.log_.line(kSleepDisplayError + *message);
            }
        }));
}

void ArmingController::notify(const std::string& title, const std::string& message) {
    log_.line("[roduvera] " + title + ": " + message);
    shell_.activate();
    alerts_.runModal(AlertSpec{title, message, {}});
}

void ArmingController::armedChanged(const std::string& sentence) {
    if (observer_) {
        observer_(armed(), sentence);
    }
}

// The command line

void ArmingController::turnOn(KeepAwakeSwitch::Answer answer) {
    if (state_ == State::rearming) {
        armingAnswers_.push_back(std::move(answer));  // on once the new helper holds it again
        return;
    }
    if (isOn()) {
        answer(true, {});
        return;
    }
    if (state_ == State::uninstalling) {
        answer(false, kRemovedTitle);
        return;
    }
    const bool inFlight = !armingAnswers_.empty();
    armingAnswers_.push_back(std::move(answer));
    if (state_ == State::recovering || inFlight || state_ == State::disarming) {
        return;  // the outcome under way answers this one too; a disarm's end arms again
    }
    arm();
}

void ArmingController::holdTurnOn(KeepAwakeSwitch::Answer answer) {
    armingAnswers_.push_back(std::move(answer));
}

void ArmingController::armForHeldTurnOns() {
    if (!armingAnswers_.empty()) {
        arm();
    }
}

void ArmingController::turnOff(std::function<void()> done) {
    if (armed()) {
        // On, arming again on a new helper, or already on its way off: off once the helper
        // has answered the disarm.
        turnOffAnswers_.push_back(std::move(done));
        if (state_ != State::disarming) {
            disarm();
        }
        return;
    }
    // Coming on: the turn-off wins. A late yes of the helper is given back.
    if (state_ == State::recovering) {
        cancelRecovery(kTurnedOffMeanwhile);
    } else if (state_ == State::arming) {
        enter(State::off);
        answerArming(false, kTurnedOffMeanwhile);
    }
    done();
}

bool ArmingController::answerArming(bool on, const std::string& reason) {
    if (armingAnswers_.empty()) {
        return false;
    }
    std::vector<KeepAwakeSwitch::Answer> answers;
    answers.swap(armingAnswers_);
    for (KeepAwakeSwitch::Answer& answer : answers) {
        answer(on, reason);
    }
    return true;
}

// Recovery's ends

void ArmingController::endRecovery(const std::optional<HelperError>& error) {
    if (state_ == State::recovering) {
        enter(State::off);
    }
    if (!error) {
        finishArming();
    } else if (error->isUnreachable()) {
        hooks_.refreshItems();
        answerArming(false, hooks_.showRecoveryFailed());
    } else {
        hooks_.refreshItems();
        preparingWindow_.close();
        refuseArming(*error);
    }
}

void ArmingController::cancelRecovery(const std::string& reason) {
    if (state_ == State::recovering) {
        enter(State::off);
    }
    preparingWindow_.close();
    hooks_.refreshItems();
    answerArming(false, reason);
}

// The helper stopping while On

void ArmingController::helperLost() {
    if (state_ != State::on) {
        return;  // nothing held, or on its way off anyway
    }
    log_.line(kHelperLost, Log::Priority::warning);
    enter(State::rearming);
    const std::uint64_t serial = serial_;
    hooks_.refreshItems();
    mainQueue_.after(kRearmLimit, lifetime_.guard(*this, [serial](ArmingController& self) {
        if (self.stillIn(State::rearming, serial)) {
            self.giveUpRearming(std::nullopt);
        }
    }));
    // The call itself starts the helper again where the bus activates it.
    rearmAttempt(serial);
}

void ArmingController::rearmAttempt(std::uint64_t serial) {
    helperClient_.setDisableSleep(
        true, lifetime_.guard(
                  *this, [serial](ArmingController& self, const std::optional<HelperError>& error) {
                      self.rearmAnswered(serial, error);
                  }));
}

void ArmingController::rearmAnswered(std::uint64_t serial,
                                     const std::optional<HelperError>& error) {
    if (!stillIn(State::rearming, serial)) {
        if (!error) {
            giveBackLateArming();
        }
        return;
    }
    if (!error) {
        enter(State::on);
        log_.line(kHelperBack);
        hooks_.refreshItems();
        answerArming(true, {});
        return;
    }
    if (!error->isUnreachable()) {
        giveUpRearming(error);
        return;
    }
    // Not there yet: a fresh connection for the next call, which may find it.
    helperClient_.disconnect();
    mainQueue_.after(kRearmPause, lifetime_.guard(*this, [serial](ArmingController& self) {
        if (self.stillIn(State::rearming, serial)) {
            self.rearmAttempt(serial);
        }
    }));
}

void ArmingController::giveUpRearming(const std::optional<HelperError>& error) {
    // A helper that answers after all holds nothing for a connection that has gone.
    helperClient_.disconnect();
    releaseEverything();
    enter(State::off);
    hooks_.refreshItems();
    hooks_.updateIcon();
    const std::string sentence = "Stopped because " + kHelperStoppedReason + ".";
    armedChanged(sentence);
    answerArming(false, sentence);
    answerTurnOffs();
    if (error) {
        log_.line(kHelperGoneRefused + error->message(), Log::Priority::warning);
    } else {
        log_.line(kHelperGone, Log::Priority::warning);
    }
    std::string text = sentence;
    if (error && error->isRefused()) {
        text += "\n\n" + refusalAdvice(error->message());
    } else if (error && !error->message().empty()) {
        text += "\n\nThe helper said: “" + error->message() + "”";
    }
    shell_.activate();
    alerts_.runModal(AlertSpec{kTurnedOff, text, {}});
}

// Uninstall and quitting

void ArmingController::uninstall() {
    const bool wasArmed = armed();
    // From here the process only winds down: a recovery, a re-arming or an arming still under
    // way ends (a late yes of the helper is given back), and nothing arms again.
    enter(State::uninstalling);
    if (wasArmed) {
        helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    }
    releaseEverything();
    // The outcome alert, and the Login Items window after it, may stay up a while: the menu
    // and the icon show that keep-awake is already off.
    hooks_.refreshItems();
    hooks_.updateIcon();
    armedChanged();
    answerArming(false, kRemovedTitle);
    answerTurnOffs();
}

void ArmingController::applicationWillTerminate() {
    if (armed()) {
        helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    }
    releaseEverything();
}

}  // namespace roduvera

#include "AppDelegate.h"

#include <chrono>
#include <string>
#include <utility>

#include "InstallLocation.h"
#include "PreparingModel.h"
#include "Settings.h"
#include "roduvera/BuildConfig.h"

namespace roduvera {

namespace {

// History keys of the launch sequence; neither has a registered default.
const std::string kSeenWelcome = "seenWelcome";
const std::string kHelperApprovedOnce = "helperApprovedOnce";

constexpr double kSyncTimeoutSeconds = 2.0;
// A user disarm waits as long for the helper as a guard's does; then the connection goes, and
// with it whatever the helper holds for it.
constexpr std::chrono::milliseconds kDisarmLimit{2000};
// However the helper behaves, recovery ends by then with its failure face.
constexpr std::chrono::minutes kRecoveryLimit{2};
// How long a helper that stopped while On has to come back, and the pause between the calls
// that ask for it (each call may start it again).
constexpr std::chrono::seconds kRearmLimit{10};
constexpr std::chrono::milliseconds kRearmPause{600};

// Status sentences.
const std::string kReconnecting = "Reconnecting roduvera’s helper…";
const std::string kFinishSetup = "Finish the one-time setup to begin";
const std::string kOnSentence = "On — you can close the lid";
const std::string kOffSentence = "Off — your laptop will sleep normally";

// Arming controller.
const std::string kCantTurnOnYet = "Can’t turn on yet";
const std::string kPolicyRefused = "Power policy refused.";
const std::string kOpenSettingsButton = "Open Settings…";
const std::string kOK = "OK";
const std::string kCouldntTurnOn = "Couldn’t turn on";
const std::string kTurnedOff = "roduvera turned off";
const std::string kThermalReason = "your laptop was getting too warm";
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

// Answers to the command line where the menu shows a window instead of an alert.
const std::string kHelperFailed = "roduvera couldn’t start its helper";
const std::string kMustMove = "Install roduvera from its package";
const std::string kRemovedTitle = "roduvera removed";

// Recovery and warm-up.
const std::string kRecoveryStarts = "[roduvera] helper unreachable — reconnecting";
const std::string kWarmUpStarts =
    "[roduvera] approved helper unreachable at launch — warming up in the background";
const std::string kWarmedUp = "[roduvera] helper warmed up and ready";
const std::string kRecoveryTimedOut =
    "[roduvera] the helper did not answer within 2 minutes — giving up";
// Why a warm-up probe failed, as the schedule of attempts sees it.
const std::string kProbeFailed = "the helper did not answer its version request";

std::string reconnectRoundLine(int roundsLeft) {
    return "[roduvera] reconnect round (" + std::to_string(roundsLeft) +
           " remaining) — reload + poll";
}

// Uninstall.
const AlertSpec kConfirmUninstall{
    "Remove roduvera from your laptop?",
    "This turns keep-awake off and removes its background helper. Your laptop will sleep "
    "normally again. Afterwards, remove the roduvera package to finish.",
    {"Remove", "Cancel"}};
const AlertSpec kRemoved{
    "roduvera removed",
    "The background helper is gone and your settings were cleared. Remove the roduvera package "
    "to finish. Quitting now…",
    {"OK"}};
const AlertSpec kClearedOnly{
    "roduvera’s settings were cleared",
    "Your laptop will sleep normally again, but the system didn’t remove roduvera’s background "
    "item. "
    "You can switch it off in Login Items.\n\nAfterwards, remove the roduvera package to "
    "finish.",
    {"Open Login Items…", "OK"}};

}  // namespace

template <typename Body>
auto AppDelegate::weakly(Body body) {
    return [weak = weak_from_this(), body = std::move(body)](auto&&... args) {
        if (auto self = weak.lock()) {
            body(*self, std::forward<decltype(args)>(args)...);
        }
    };
}

std::shared_ptr<AppDelegate> AppDelegate::create(const AppPorts& ports) {
    return std::make_shared<AppDelegate>(Private{}, ports);
}

AppDelegate::AppDelegate(Private, const AppPorts& ports)
    : mainQueue_(ports.mainQueue),
      log_(ports.log),
      defaults_(ports.defaults),
      displays_(ports.displaySource),
      executable_(ports.executableLocation),
      alerts_(ports.alerts),
      shell_(ports.shell),
      statusBar_(ports.statusBar),
      armingRule_(ports.armingRule),
      helperManager_(ports.helperManager),
      helperClient_(ports.helperTransport, ports.mainQueue),
      recovery_(ports.mainQueue, ports.helperManager, helperClient_),
      warmUp_(ports.mainQueue, ports.helperManager, helperClient_),
      wake_(ports.powerAssertions, ports.log),
      thermal_(ports.thermalSource, ports.log),
      power_(ports.powerSource, ports.defaults),
      lid_(ports.lidSource, ports.mainQueue),
      settingsWindow_(ports.settingsWindow),
      onboardingWindow_(ports.onboardingWindow),
      preparingWindow_(ports.preparingWindow),
      loginItemsWindow_(ports.loginItemsWindow),
      updaterController_(ports.updater) {}

AppDelegate::~AppDelegate() = default;

// Launch and termination

void AppDelegate::applicationDidFinishLaunching() {
    Settings::registerDefaults(defaults_);

    if (InstallLocation::cannotHostHelper(executable_)) {
        mainQueue_.async(weakly([](AppDelegate& self) { self.showMustInstallAndQuit(); }));
        return;
    }

    statusItem_ = statusBar_.createStatusItem();

    thermal_.onOverheat = weakly([](AppDelegate& self) { self.autoDisarm(kThermalReason); });
    power_.onViolation =
        weakly([](AppDelegate& self, const std::string& reason) { self.autoDisarm(reason); });
    lid_.onLidClosed = weakly([](AppDelegate& self) { self.handleLidClosed(); });
    helperClient_.setOnConnectionLost(weakly([](AppDelegate& self) { self.helperLost(); }));

    thermal_.start();

    defaultsObservation_ =
        defaults_.observe(weakly([](AppDelegate& self) { self.settingsDidChange(); }));
    // The menu shows what the system says of the registration, whenever it says something new.
    helperObservation_ =
        helperManager_.observe(weakly([](AppDelegate& self) { self.refreshItems(); }));

    // A launch asks for no password: where the helper is not registered yet, onboarding and the
    // menu say how to allow it, and the user's own step there may ask. The launch goes on once
    // the system has answered; until then a command line's turn-on waits for it.
    launching_ = true;
    helperManager_.ensureRegistered(
        Interaction::none,
        weakly([](AppDelegate& self, HelperManager::State) { self.finishLaunching(); }));
}

void AppDelegate::finishLaunching() {
    launching_ = false;
    if (defaults_.boolForKey(kSeenWelcome) ||
        helperManager_.state() == HelperManager::State::enabled) {
        defaults_.setBool(kHelperApprovedOnce, true);
    }

    buildStatusMenu();

    if (!defaults_.boolForKey(kHelperApprovedOnce) &&
        helperManager_.state() != HelperManager::State::enabled) {
        showOnboarding();
    }

    defaults_.setBool(kSeenWelcome, true);

    warmUpHelperIfStale();

    if (!armingAnswers_.empty()) {
        arm();  // the command line asked for on while the launch waited for the system
    }
}

void AppDelegate::applicationWillTerminate() {
    if (armed_) {
        helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    }
    wake_.release();
    power_.stopMonitoring();
    lid_.stop();
    thermal_.stop();
}

// Status item and menu

void AppDelegate::buildStatusMenu() {
    StatusMenu& menu = statusItem_->menu();
    menu.setOnWillOpen(weakly([](AppDelegate& self) { self.menuWillOpen(); }));

    // Every command but quitting does nothing once uninstall has been confirmed, and its item
    // is shown disabled from then on.
    const auto command = [this, &menu](const std::string& title, const std::string& key,
                                       auto body) {
        MenuItem* item = menu.addItem(title, key, weakly([body](AppDelegate& self) {
                                          if (!self.uninstalling_) {
                                              body(self);
                                          }
                                      }));
        commandItems_.push_back(item);
        return item;
    };
    toggleItem_ =
        command("Keep my laptop awake", "", [](AppDelegate& self) { self.toggleArmed(); });
    statusLineItem_ = menu.addItem("", "", nullptr);
    statusLineItem_->setEnabled(false);
    menu.addSeparator();
    approveItem_ = command("Finish setup…", "", [](AppDelegate& self) { self.approveHelper(); });
    command("About roduvera", "", [](AppDelegate& self) { self.showAbout(); });
    command("Settings…", ",", [](AppDelegate& self) { self.openSettings(); });
    command("Check for Updates…", "", [](AppDelegate& self) { self.checkForUpdates(); });
    menu.addSeparator();
    command("Uninstall roduvera…", "", [](AppDelegate& self) { self.uninstall(); });
    menu.addItem("Quit roduvera", "q", weakly([](AppDelegate& self) { self.quit(); }));

    refreshItems();
    updateIcon();
}

void AppDelegate::refreshItems() {
    if (toggleItem_ == nullptr) {
        return;  // no menu in must-install mode
    }
    if (uninstalling_) {
        // Keep-awake is off from the moment uninstall turned it off, while its alerts are up.
        toggleItem_->setChecked(armed_);
        statusLineItem_->setTitle(armed_ ? kOnSentence : kOffSentence);
        statusItem_->setToolTip(armed_ ? kOnSentence : kOffSentence);
        for (MenuItem* item : commandItems_) {
            item->setEnabled(false);
        }
        return;
    }
    const bool enabledState = helperManager_.state() == HelperManager::State::enabled;
    approveItem_->setHidden(enabledState);
    toggleItem_->setChecked(armed_);
    toggleItem_->setEnabled(enabledState && !isRecovering_);

    const std::string* sentence = &kOffSentence;
    if (isRecovering_ || rearming_) {
        sentence = &kReconnecting;
    } else if (!enabledState) {
        sentence = &kFinishSetup;
    } else if (armed_) {
        sentence = &kOnSentence;
    }
    statusLineItem_->setTitle(*sentence);
    statusItem_->setToolTip(*sentence);
}

void AppDelegate::updateIcon() {
    if (!statusItem_) {
        return;  // none in must-install mode
    }
    statusItem_->setIcon(armed_ ? StatusIcon::Coloured : StatusIcon::Template);
}

void AppDelegate::menuWillOpen() {
    refreshItems();
    // The registration may have changed elsewhere; the menu follows the system's answer.
    helperManager_.refresh();
}

// Arming controller

void AppDelegate::toggleArmed() {
    if (isRecovering_) {
        return;
    }
    if (!armed_) {
        arm();
    } else {
        disarm();
    }
}

std::pair<bool, std::optional<std::string>> AppDelegate::armingAllowed() {
    return armingRule_ ? armingRule_() : power_.armingAllowed();
}

void AppDelegate::arm() {
    if (uninstalling_) {
        return;  // the preparing window's Retry after uninstall was confirmed
    }
    const bool approved = defaults_.boolForKey(kHelperApprovedOnce) ||
                          helperManager_.state() == HelperManager::State::enabled;
    if (!approved) {
        // Only onboarding's way, the Login Items switch, may ask for a password.
        helperManager_.ensureRegistered(Interaction::none);
        showOnboarding();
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

    armWanted_ = true;
    if (armInFlight_) {
        return;  // called off and wanted again before the helper answered: that answer decides
    }
    armInFlight_ = true;
    // The lid as it is now is the baseline, so a lid closed during the helper's round trip is
    // still seen closing once the monitor runs.
    lid_.prime();
    helperClient_.setDisableSleep(
        true, weakly([](AppDelegate& self, const std::optional<HelperError>& error) {
            self.armingAnswered(error);
        }));
}

void AppDelegate::armingAnswered(const std::optional<HelperError>& error) {
    armInFlight_ = false;
    if (!std::exchange(armWanted_, false)) {
        if (!error) {
            giveBackLateArming();
        }
        return;
    }
    handleArmingReply(error);
}

void AppDelegate::giveBackLateArming() {
    if (armed_ || armInFlight_ || isRecovering_ || rearming_) {
        return;  // on, or coming on, by now: the helper's yes is what is wanted after all
    }
    log_.line(kLateArming);
    helperClient_.setDisableSleep(
        false, weakly([](AppDelegate& self, const std::optional<HelperError>& error) {
            if (error && !self.armed_ && !self.armInFlight_ && !self.isRecovering_ &&
                !self.rearming_) {
                // The connection goes, and the helper lifts its hold by itself.
                self.log_.line(kDisarmError + error->message(), Log::Priority::warning);
                self.helperClient_.disconnect();
            }
        }));
}

void AppDelegate::handleArmingReply(const std::optional<HelperError>& error) {
    if (!error) {
        finishArming();
    } else if (error->isUnreachable()) {
        if (!isRecovering_) {
            prepareAndRecover();
        }
    } else {
        refuseArming(*error);
    }
}

void AppDelegate::finishArming() {
    defaults_.setBool(kHelperApprovedOnce, true);
    preparingWindow_.close();
    applyAssertions();
    power_.startMonitoring();
    lid_.start();
    armed_ = true;
    refreshItems();
    updateIcon();
    armedChanged();
    // Already hot: turn off again at once rather than at the next change, which may never come.
    thermal_.reevaluate();
    // Likewise unplugged or below the floor while the helper was asked or recovery ran.
    power_.reevaluate();
    answerArming(true, {});  // unless the turn-off just now answered it
}

void AppDelegate::turnOn(Answer answer) {
    if (rearming_) {
        armingAnswers_.push_back(std::move(answer));  // on once the new helper holds it again
        return;
    }
    if (isOn()) {
        answer(true, {});
        return;
    }
    if (uninstalling_) {
        answer(false, kRemovedTitle);
        return;
    }
    if (toggleItem_ == nullptr && !launching_) {
        answer(false, kMustMove);  // no menu: must-install mode
        return;
    }
    const bool inFlight = !armingAnswers_.empty();
    armingAnswers_.push_back(std::move(answer));
    if (launching_ || isRecovering_ || inFlight || disarming_) {
        return;  // the outcome under way answers this one too; a disarm's end arms again
    }
    arm();
}

void AppDelegate::turnOff(std::function<void()> done) {
    if (armed_) {
        // On, arming again on a new helper, or already on its way off: off once the helper
        // has answered the disarm.
        turnOffAnswers_.push_back(std::move(done));
        if (!disarming_) {
            disarm();
        }
        return;
    }
    // Coming on: the turn-off wins. A late yes of the helper is given back.
    if (isRecovering_) {
        cancelRecovery(kTurnedOffMeanwhile);
    } else if (armWanted_) {
        armWanted_ = false;
        answerArming(false, kTurnedOffMeanwhile);
    }
    done();
}

bool AppDelegate::answerArming(bool on, const std::string& reason) {
    if (armingAnswers_.empty()) {
        return false;
    }
    std::vector<Answer> answers;
    answers.swap(armingAnswers_);
    for (Answer& answer : answers) {
        answer(on, reason);
    }
    return true;
}

void AppDelegate::refuseArming(const HelperError& error) {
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

std::string AppDelegate::refusalAdvice(const std::string& helperMessage) {
    std::string text = executable_.isTrustedInstall() ? kRefusedAdvice : kReplacedAdvice;
    if (!helperMessage.empty()) {
        text += "\n\nThe helper said: “" + helperMessage + "”";
    }
    return text;
}

void AppDelegate::showRefusal(const std::string& helperMessage) {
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

void AppDelegate::armedChanged(const std::string& sentence) {
    if (observer_) {
        observer_(armed_, sentence);
    }
}

void AppDelegate::applyAssertions() {
    const bool systemAwake = Settings::keepAwakeLidOpen(defaults_);
    const bool screenOn = systemAwake && Settings::keepScreenOnLidOpen(defaults_);
    wake_.apply(systemAwake, screenOn);
}

void AppDelegate::releaseEverything() {
    wake_.release();
    power_.stopMonitoring();
    lid_.stop();
}

void AppDelegate::disarm() {
    if (disarming_) {
        return;  // the one under way ends it
    }
    disarming_ = true;
    // Arming again on a new helper ends here; its request, sent before this one on the same
    // connection, is undone by it.
    rearming_ = false;
    answerArming(false, kTurnedOffMeanwhile);
    const std::uint64_t serial = ++disarmSerial_;
    helperClient_.setDisableSleep(
        false, weakly([serial](AppDelegate& self, const std::optional<HelperError>& error) {
            self.disarmAnswered(serial, error);
        }));
    // A helper that does not answer in time loses the connection, which ends its hold too; the
    // closed connection then answers the request with an error.
    mainQueue_.after(kDisarmLimit, weakly([serial](AppDelegate& self) {
                         if (self.disarming_ && self.disarmSerial_ == serial) {
                             self.helperClient_.disconnect();
                         }
                     }));
}

void AppDelegate::disarmAnswered(std::uint64_t serial, const std::optional<HelperError>& error) {
    if (!disarming_ || serial != disarmSerial_) {
        return;  // a guard's disarm has ended it meanwhile
    }
    if (error) {
        log_.line(kDisarmError + error->message(), Log::Priority::warning);
        // Whatever the helper still holds for this connection ends with it.
        helperClient_.disconnect();
    }
    releaseEverything();
    armed_ = false;
    refreshItems();
    updateIcon();
    disarming_ = false;
    armedChanged();
    answerTurnOffs();
    if (!armingAnswers_.empty() && !isRecovering_) {
        arm();  // the command line asked for on while this was under way
    }
}

void AppDelegate::answerTurnOffs() {
    std::vector<std::function<void()>> answers;
    answers.swap(turnOffAnswers_);
    for (auto& answer : answers) {
        answer();
    }
}

void AppDelegate::autoDisarm(const std::string& reason) {
    if (!armed_) {
        return;
    }
    // Whatever else was under way ends here: arming again on a new helper, a user's disarm.
    rearming_ = false;
    disarming_ = false;
    // A failure or a silent helper closes the connection, so the helper lifts the block by
    // itself as soon as it can.
    helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    releaseEverything();
    armed_ = false;
    refreshItems();
    updateIcon();
    const std::string sentence = "Stopped because " + reason + ".";
    armedChanged(sentence);
    answerArming(false, sentence);  // arming had only just finished
    answerTurnOffs();
    notify(kTurnedOff, sentence);
}

void AppDelegate::settingsDidChange() {
    if (!armed_) {
        return;
    }
    if (armingAllowed().first) {
        applyAssertions();
    } else {
        autoDisarm(kSettingsReason);
    }
}

void AppDelegate::handleLidClosed() {
    if (!armed_ || !Settings::screenOffOnLidClose(defaults_)) {
        return;
    }
    if (Displays::hasExternal(displays_)) {
        log_.line(kClamshell);
        return;
    }
    helperClient_.sleepDisplayNow(
        weakly([](AppDelegate& self, const std::optional<std::string>& message) {
            if (message) {
                self.log_.line(kSleepDisplayError + *message);
            }
        }));
}

void AppDelegate::notify(const std::string& title, const std::string& message) {
    log_.line("[roduvera] " + title + ": " + message);
    shell_.activate();
    alerts_.runModal(AlertSpec{title, message, {}});
}

void AppDelegate::showOnboarding() {
    onboardingWindow_.show(
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) {
                return false;
            }
            // The answer is what the system said last; asking it again keeps the next check,
            // and the menu, up to date.
            self->helperManager_.refresh();
            return self->helperManager_.state() == HelperManager::State::enabled;
        },
        weakly([](AppDelegate& self) { self.openLoginItems(); }));
}

// Recovery and warm-up

void AppDelegate::approveHelper() {
    showOnboarding();
}

void AppDelegate::prepareAndRecover() {
    if (isRecovering_) {
        return;
    }
    isRecovering_ = true;

    PreparingModel& model = preparingWindow_.model();
    model.onRetry = weakly([](AppDelegate& self) {
        self.preparingWindow_.close();
        self.arm();
    });
    model.onOpenLoginItems = weakly([](AppDelegate& self) { self.openLoginItems(); });
    model.onOpenApplications = [&shell = shell_] { shell.openUrl(std::string(build::kHomepage)); };
    // Also the window's Escape and its close button, in every face.
    model.onCancel = weakly([](AppDelegate& self) { self.cancelRecovery(kHelperFailed); });

    preparingWindow_.showPreparing();
    refreshItems();
    log_.line(kRecoveryStarts);
    // A helper that takes every call and answers none would keep the window waiting for the
    // whole schedule, its time-out times 72: the wait ends by this bound, as if the attempts
    // had run out.
    const std::uint64_t serial = ++recoverySerial_;
    mainQueue_.after(kRecoveryLimit, weakly([serial](AppDelegate& self) {
                         if (self.isRecovering_ && self.recoverySerial_ == serial) {
                             self.log_.line(kRecoveryTimedOut, Log::Priority::warning);
                             self.endRecovery(HelperError::unreachable(kRecoveryTimedOut));
                         }
                     }));
    // The attempts are the arming request itself.
    recovery_.start(HelperRetry::Steps{
        .wanted = [this] { return isRecovering_; },
        .attempt =
            [this](HelperRetry::Answer answer) {
                helperClient_.setDisableSleep(
                    true, [this, answer = std::move(answer)](std::optional<HelperError> error) {
                        if (!error && !isRecovering_) {
                            giveBackLateArming();  // cancelled or given up meanwhile
                        }
                        answer(error);
                    });
            },
        .outcome = [this](const std::optional<HelperError>& error) { endRecovery(error); },
        .roundBegins = [this](int roundsLeft) { log_.line(reconnectRoundLine(roundsLeft)); },
    });
}

void AppDelegate::endRecovery(const std::optional<HelperError>& error) {
    isRecovering_ = false;
    if (!error) {
        finishArming();
    } else if (error->isUnreachable()) {
        refreshItems();
        const bool mustMove = InstallLocation::cannotHostHelper(executable_);
        if (mustMove) {
            preparingWindow_.showFailedNeedsMove();
        } else {
            preparingWindow_.showFailed();
        }
        answerArming(false, mustMove ? kMustMove : kHelperFailed);
    } else {
        refreshItems();
        preparingWindow_.close();
        refuseArming(*error);
    }
}

void AppDelegate::cancelRecovery(const std::string& reason) {
    isRecovering_ = false;
    preparingWindow_.close();
    refreshItems();
    answerArming(false, reason);
}

void AppDelegate::helperLost() {
    if (!armed_ || disarming_ || rearming_ || uninstalling_) {
        return;  // nothing held, or on its way off anyway
    }
    log_.line(kHelperLost, Log::Priority::warning);
    rearming_ = true;
    const std::uint64_t serial = ++rearmSerial_;
    refreshItems();
    mainQueue_.after(kRearmLimit, weakly([serial](AppDelegate& self) {
                         if (self.rearming_ && self.rearmSerial_ == serial) {
                             self.giveUpRearming(std::nullopt);
                         }
                     }));
    // The call itself starts the helper again where the bus activates it.
    rearmAttempt(serial);
}

void AppDelegate::rearmAttempt(std::uint64_t serial) {
    helperClient_.setDisableSleep(
        true, weakly([serial](AppDelegate& self, const std::optional<HelperError>& error) {
            self.rearmAnswered(serial, error);
        }));
}

void AppDelegate::rearmAnswered(std::uint64_t serial, const std::optional<HelperError>& error) {
    if (!rearming_ || serial != rearmSerial_) {
        if (!error) {
            giveBackLateArming();
        }
        return;
    }
    if (!error) {
        rearming_ = false;
        log_.line(kHelperBack);
        refreshItems();
        answerArming(true, {});
        return;
    }
    if (!error->isUnreachable()) {
        giveUpRearming(error);
        return;
    }
    // Not there yet: a fresh connection for the next call, which may find it.
    helperClient_.disconnect();
    mainQueue_.after(kRearmPause, weakly([serial](AppDelegate& self) {
                         if (self.rearming_ && self.rearmSerial_ == serial) {
                             self.rearmAttempt(serial);
                         }
                     }));
}

void AppDelegate::giveUpRearming(const std::optional<HelperError>& error) {
    rearming_ = false;
    // A helper that answers after all holds nothing for a connection that has gone.
    helperClient_.disconnect();
    releaseEverything();
    armed_ = false;
    refreshItems();
    updateIcon();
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

void AppDelegate::warmUpHelperIfStale() {
    if (!defaults_.boolForKey(kHelperApprovedOnce)) {
        return;
    }
    helperClient_.probeReachable(weakly([](AppDelegate& self, bool reachable) {
        if (reachable || self.armed_ || self.isRecovering_ || self.uninstalling_) {
            return;
        }
        self.log_.line(kWarmUpStarts);
        self.startWarmUp();
    }));
}

void AppDelegate::startWarmUp() {
    // The attempts only ask for the helper's version, and a helper that answers is ready; the
    // last probe of the last round ends the warm-up silently.
    warmUp_.start(HelperRetry::Steps{
        .wanted = [this] { return !armed_ && !isRecovering_ && !uninstalling_; },
        .attempt =
            [this](HelperRetry::Answer answer) {
                helperClient_.probeReachable([answer = std::move(answer)](bool reachable) {
                    answer(reachable ? std::nullopt
                                     : std::optional(HelperError::unreachable(kProbeFailed)));
                });
            },
        .outcome =
            [this](const std::optional<HelperError>& error) {
                if (!error) {
                    log_.line(kWarmedUp);
                }
            },
    });
}

void AppDelegate::showMustInstallAndQuit() {
    PreparingModel& model = preparingWindow_.model();
    model.onOpenApplications = [&shell = shell_] { shell.openUrl(std::string(build::kHomepage)); };
    model.onCancel = weakly([](AppDelegate& self) { self.shell_.terminate(); });
    preparingWindow_.showFailedNeedsMove(InstallLocation::isOnDiskImage(executable_));
}

// Menu commands

void AppDelegate::uninstall() {
    shell_.activate();
    if (alerts_.runModal(kConfirmUninstall) != kAlertFirstButtonReturn) {
        return;
    }
    // From here the process only winds down: a recovery or warm-up still under way must not
    // register the helper again or store anything after the domain is gone.
    uninstalling_ = true;
    isRecovering_ = false;
    rearming_ = false;
    armWanted_ = false;  // an arming still under way is given back when the helper answers
    // The commands stay inert while the outcome alert and the Login Items window are up, and
    // the settings window writes nothing more.
    refreshItems();
    settingsWindow_.close();

    if (armed_) {
        helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    }
    releaseEverything();
    armed_ = false;
    disarming_ = false;
    // The outcome alert, and the Login Items window after it, may stay up a while: the menu
    // and the icon show that keep-awake is already off.
    refreshItems();
    updateIcon();
    armedChanged();
    answerArming(false, kRemovedTitle);
    answerTurnOffs();

    // The user's own step: the desktop may ask for an administrator's password meanwhile, and
    // the menu and the command line are served while it does.
    helperManager_.unregister(
        weakly([](AppDelegate& self, bool removed) { self.finishUninstalling(removed); }));
}

void AppDelegate::finishUninstalling(bool removed) {
    defaults_.removePersistentDomain();

    if (removed) {
        alerts_.runModal(kRemoved);
    } else if (alerts_.runModal(kClearedOnly) == kAlertFirstButtonReturn) {
        openLoginItems();
        // The Login Items window is ours and goes with the process: quit once the user is done
        // with it, not while it opens.
        loginItemsWindow_.waitUntilClosed();
    }
    shell_.terminate();
}

void AppDelegate::openLoginItems() {
    loginItemsWindow_.show();
}

void AppDelegate::showAbout() {
    shell_.activate();
    shell_.showAboutPanel();
}

void AppDelegate::openSettings() {
    settingsWindow_.show();
}

void AppDelegate::checkForUpdates() {
    shell_.activate();
    updaterController_.checkForUpdates();
}

void AppDelegate::quit() {
    shell_.terminate();
}

}  // namespace roduvera

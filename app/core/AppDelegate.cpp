#include "AppDelegate.h"

#include <string>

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

// Status sentences.
const std::string kReconnecting = "Reconnecting roduvera’s helper…";
const std::string kFinishSetup = "Finish the one-time setup to begin";
const std::string kOnSentence = "On — you can close the lid";
const std::string kOffSentence = "Off — your Mac will sleep normally";

// Arming controller.
const std::string kCantTurnOnYet = "Can’t turn on yet";
const std::string kPolicyRefused = "Power policy refused.";
const std::string kOpenSettingsButton = "Open Settings…";
const std::string kOK = "OK";
const std::string kCouldntTurnOn = "Couldn’t turn on";
const std::string kTurnedOff = "roduvera turned off";
const std::string kThermalReason = "your Mac was getting too warm";
const std::string kSettingsReason = "battery use isn’t allowed with the new settings";
const std::string kDisarmError = "[roduvera] disarm error: ";
const std::string kClamshell =
    "[roduvera] lid closed with an external display — leaving screens on (clamshell)";
const std::string kSleepDisplayError = "[roduvera] sleepDisplayNow error: ";

// Answers to the command line where the menu shows a window instead of an alert.
const std::string kHelperFailed = "roduvera couldn’t start its helper";
const std::string kMustMove = "Move roduvera to your Applications folder";
const std::string kRemovedTitle = "roduvera removed";

// Recovery and warm-up.
const std::string kRecoveryStarts = "[roduvera] helper unreachable — reconnecting";
const std::string kWarmUpStarts =
    "[roduvera] approved helper unreachable at launch — warming up in the background";
const std::string kWarmedUp = "[roduvera] helper warmed up and ready";
// Why a warm-up probe failed, as the schedule of attempts sees it.
const std::string kProbeFailed = "the helper did not answer its version request";

std::string reconnectRoundLine(int roundsLeft) {
    return "[roduvera] reconnect round (" + std::to_string(roundsLeft) +
           " remaining) — reload + poll";
}

// Uninstall.
const AlertSpec kConfirmUninstall{
    "Remove roduvera from your Mac?",
    "This turns keep-awake off and removes its background helper. Your Mac will sleep "
    "normally again. Afterwards, drag roduvera to the Trash to finish.",
    {"Remove", "Cancel"}};
const AlertSpec kRemoved{
    "roduvera removed",
    "The background helper is gone and your settings were cleared. Drag roduvera to the Trash "
    "to finish. Quitting now…",
    {"OK"}};
const AlertSpec kClearedOnly{
    "roduvera’s settings were cleared",
    "Your Mac will sleep normally again, but macOS didn’t remove roduvera’s background item. "
    "You can switch it off in System Settings › Login Items.\n\nAfterwards, drag roduvera to "
    "the Trash to finish.",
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
      wake_(ports.powerAssertions),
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
    shell_.installEditMenu();

    if (InstallLocation::cannotHostHelper(executable_)) {
        mainQueue_.async(weakly([](AppDelegate& self) { self.showMustInstallAndQuit(); }));
        return;
    }

    statusItem_ = statusBar_.createStatusItem();

    thermal_.onOverheat = weakly([](AppDelegate& self) { self.autoDisarm(kThermalReason); });
    power_.onViolation =
        weakly([](AppDelegate& self, const std::string& reason) { self.autoDisarm(reason); });
    lid_.onLidClosed = weakly([](AppDelegate& self) { self.handleLidClosed(); });

    thermal_.start();

    defaultsObservation_ =
        defaults_.observe(weakly([](AppDelegate& self) { self.settingsDidChange(); }));

    helperManager_.ensureRegistered();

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
    toggleItem_ = command("Keep my Mac awake", "", [](AppDelegate& self) { self.toggleArmed(); });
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
    if (isRecovering_) {
        sentence = &kReconnecting;
    } else if (!enabledState) {
        sentence = &kFinishSetup;
    } else if (armed_) {
        sentence = &kOnSentence;
    }
    statusLineItem_->setTitle(*sentence);
}

void AppDelegate::updateIcon() {
    if (!statusItem_) {
        return;  // none in must-install mode
    }
    statusItem_->setIcon(armed_ ? StatusIcon::Coloured : StatusIcon::Template);
}

void AppDelegate::menuWillOpen() {
    refreshItems();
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
        helperManager_.ensureRegistered();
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

    // The lid as it is now is the baseline, so a lid closed during the helper's round trip is
    // still seen closing once the monitor runs.
    lid_.prime();
    helperClient_.setDisableSleep(
        true, weakly([](AppDelegate& self, const std::optional<HelperError>& error) {
            self.handleArmingReply(error);
        }));
}

void AppDelegate::handleArmingReply(const std::optional<HelperError>& error) {
    if (uninstalling_) {
        // The helper lifts what this request set as soon as the process's connection ends.
        answerArming(false, kRemovedTitle);
        return;
    }
    if (!error) {
        finishArming();
    } else if (error->isUnreachable()) {
        if (!isRecovering_) {
            prepareAndRecover();
        }
    } else {
        refuseArming(error->message());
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
    if (isOn()) {
        answer(true, {});
        return;
    }
    if (uninstalling_) {
        answer(false, kRemovedTitle);
        return;
    }
    if (toggleItem_ == nullptr) {
        answer(false, kMustMove);  // no menu: must-install mode
        return;
    }
    const bool inFlight = !armingAnswers_.empty();
    armingAnswers_.push_back(std::move(answer));
    if (isRecovering_ || inFlight || disarming_) {
        return;  // the outcome under way answers this one too; a disarm's end arms again
    }
    arm();
}

void AppDelegate::turnOff() {
    if (isOn() && !isRecovering_) {
        disarm();
    }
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

void AppDelegate::refuseArming(const std::string& message) {
    if (answerArming(false, message)) {
        log_.line("[roduvera] " + kCouldntTurnOn + ": " + message);
    } else {
        notify(kCouldntTurnOn, message);
    }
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
    disarming_ = true;
    helperClient_.setDisableSleep(
        false, weakly([](AppDelegate& self, const std::optional<HelperError>& error) {
            if (error) {
                self.log_.line(kDisarmError + error->message());
            }
            self.releaseEverything();
            self.armed_ = false;
            self.refreshItems();
            self.updateIcon();
            self.disarming_ = false;
            self.armedChanged();
            if (!self.armingAnswers_.empty() && !self.isRecovering_) {
                self.arm();  // the command line asked for on while this was under way
            }
        }));
}

void AppDelegate::autoDisarm(const std::string& reason) {
    if (!armed_) {
        return;
    }
    helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    releaseEverything();
    armed_ = false;
    refreshItems();
    updateIcon();
    const std::string sentence = "Stopped because " + reason + ".";
    armedChanged(sentence);
    answerArming(false, sentence);  // arming had only just finished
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
            return self && self->helperManager_.state() == HelperManager::State::enabled;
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
    model.onOpenApplications = [&shell = shell_] {
        shell.openFolder(std::string(build::kApplicationsFolder));
    };
    model.onCancel = weakly([](AppDelegate& self) {
        self.isRecovering_ = false;
        self.preparingWindow_.close();
        self.refreshItems();
        self.answerArming(false, kHelperFailed);
    });

    preparingWindow_.showPreparing();
    refreshItems();
    log_.line(kRecoveryStarts);
    // The attempts are the arming request itself.
    recovery_.start(HelperRetry::Steps{
        .wanted = [this] { return isRecovering_; },
        .attempt =
            [this](HelperRetry::Answer answer) {
                helperClient_.setDisableSleep(true, std::move(answer));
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
        refuseArming(error->message());
    }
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
    shell_.setRegularActivationPolicy();
    PreparingModel& model = preparingWindow_.model();
    model.onOpenApplications = [&shell = shell_] {
        shell.openFolder(std::string(build::kApplicationsFolder));
    };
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
    // The commands stay inert while the outcome alert and the Login Items window are up, and
    // the settings window writes nothing more.
    refreshItems();
    settingsWindow_.close();

    if (armed_) {
        helperClient_.setDisableSleepSync(false, kSyncTimeoutSeconds);
    }
    releaseEverything();
    armed_ = false;
    // The outcome alert, and the Login Items window after it, may stay up a while: the icon
    // shows that keep-awake is already off.
    updateIcon();
    armedChanged();
    answerArming(false, kRemovedTitle);

    const bool removed = helperManager_.unregister();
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

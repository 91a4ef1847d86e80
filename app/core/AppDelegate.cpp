/*
 * Builds the components over the platform's ports, connects their callbacks and runs the launch in
 * two stages. applicationDidFinishLaunching wires the monitors and asks for the helper's
 * registration; finishLaunching goes on from the answer with the menu, onboarding and the turn-ons
 * held meanwhile. Heat, power, lid and lost-helper events all end in the arming controller, which
 * also serves the command line. Where the install location cannot host the helper, the launch
 * stops before the status item and the monitors are set up.
 */
#include "AppDelegate.h"

#include <string>
#include <utility>

#include "InstallLocation.h"
#include "LaunchHistory.h"
#include "Settings.h"

namespace roduvera {

namespace {

using LaunchHistory::kHelperApprovedOnce;
using LaunchHistory::kSeenWelcome;

const std::string kThermalReason = "your laptop was getting too warm";

}  // namespace

// Locks the weak reference for the length of one call, so the delegate cannot go away while body
// runs. The callable returns nothing, so a callback that must give an answer needs its own lambda,
// as in showOnboarding.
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

// Members are initialized in the order the header declares them, so the parts handed to arming_,
// statusMenu_, recovery_ and uninstaller_ by reference must be declared before them. weakly() is
// of no use in this constructor: weak_from_this() is still empty here, and a callable made from it
// would never run. The hooks therefore capture this directly.
AppDelegate::AppDelegate(Private, const AppPorts& ports)
    : mainQueue_(ports.mainQueue),
      defaults_(ports.defaults),
      executable_(ports.executableLocation),
      shell_(ports.shell),
      helperManager_(ports.helperManager),
      helperClient_(ports.helperTransport, ports.mainQueue),
      wake_(ports.powerAssertions, ports.log),
      thermal_(ports.thermalSource, ports.log),
      power_(ports.powerSource, ports.defaults),
      lid_(ports.lidSource, ports.mainQueue),
      settingsWindow_(ports.settingsWindow),
      onboardingWindow_(ports.onboardingWindow),
      loginItemsWindow_(ports.loginItemsWindow),
      updaterController_(ports.updater),
      arming_(ArmingController::Parts{
          .mainQueue = ports.mainQueue,
          .log = ports.log,
          .defaults = ports.defaults,
          .displays = ports.displaySource,
          .executable = ports.executableLocation,
          .alerts = ports.alerts,
          .shell = ports.shell,
          .helperManager = ports.helperManager,
          .helperClient = helperClient_,
          .wake = wake_,
          .thermal = thermal_,
          .power = power_,
          .lid = lid_,
          .settingsWindow = ports.settingsWindow,
          .preparingWindow = ports.preparingWindow,
          .armingRule = ports.armingRule,
      }),
      statusMenu_(ports.statusBar, ports.helperManager, arming_),
      recovery_(HelperRecovery::Parts{
          .mainQueue = ports.mainQueue,
          .log = ports.log,
          .defaults = ports.defaults,
          .executable = ports.executableLocation,
          .shell = ports.shell,
          .helperManager = ports.helperManager,
          .helperClient = helperClient_,
          .preparingWindow = ports.preparingWindow,
          .loginItemsWindow = ports.loginItemsWindow,
          .arming = arming_,
          .refreshItems = [this] { statusMenu_.refreshItems(); },
      }),
      uninstaller_(Uninstaller::Parts{
          .shell = ports.shell,
          .alerts = ports.alerts,
          .defaults = ports.defaults,
          .helperManager = ports.helperManager,
          .settingsWindow = ports.settingsWindow,
          .loginItemsWindow = ports.loginItemsWindow,
          .statusMenu = statusMenu_,
          .arming = arming_,
      }) {
    // The arming controller's calls out stay within this object, which owns all four parts.
    arming_.setHooks(ArmingController::Hooks{
        .refreshItems = [this] { statusMenu_.refreshItems(); },
        .updateIcon = [this] { statusMenu_.updateIcon(); },
        .showOnboarding = [this] { showOnboarding(); },
        .prepareAndRecover = [this] { recovery_.prepareAndRecover(); },
        .showRecoveryFailed = [this] { return recovery_.showFailed(); },
    });
}

// Destruction runs against the declaration order: the two observations end first, and the arming
// controller goes before the monitors and the helper client it refers to.
AppDelegate::~AppDelegate() = default;

// Launch and termination

void AppDelegate::applicationDidFinishLaunching() {
    Settings::registerDefaults(defaults_);

    // This return leaves launching_ false and the menu unbuilt, the state in which turnOn answers
    // with kMustMove.
    if (InstallLocation::cannotHostHelper(executable_)) {
        mainQueue_.async(
            weakly([](AppDelegate& self) { self.recovery_.showMustInstallAndQuit(); }));
        return;
    }

    statusMenu_.createStatusItem();

    thermal_.onOverheat =
        weakly([](AppDelegate& self) { self.arming_.autoDisarm(kThermalReason); });
    power_.onViolation = weakly(
        [](AppDelegate& self, const std::string& reason) { self.arming_.autoDisarm(reason); });
    lid_.onLidClosed = weakly([](AppDelegate& self) { self.arming_.handleLidClosed(); });
    helperClient_.setOnConnectionLost(weakly([](AppDelegate& self) { self.arming_.helperLost(); }));

    // The guard evaluates once inside start(), so onOverheat has to be set by now; otherwise a
    // machine that is already hot would be logged but not acted on.
    thermal_.start();

    defaultsObservation_ =
        defaults_.observe(weakly([](AppDelegate& self) { self.arming_.settingsDidChange(); }));
    // The menu shows what the system says of the registration, whenever it says something new.
    helperObservation_ =
        helperManager_.observe(weakly([](AppDelegate& self) { self.statusMenu_.refreshItems(); }));

    // A launch asks for no password: where the helper is not registered yet, onboarding and the
    // menu say how to allow it, and the user's own step there may ask. The launch goes on once
    // the system has answered; until then a command line's turn-on waits for it.
    launching_ = true;
    // launching_ is set before this call so that an answer given from within it would still be
    // followed by the flag's clearing. The state passed to the callback is ignored, because
    // finishLaunching asks the manager itself.
    helperManager_.ensureRegistered(
        Interaction::none,
        weakly([](AppDelegate& self, HelperManager::State) { self.finishLaunching(); }));
}

void AppDelegate::finishLaunching() {
    launching_ = false;
    // On a first launch with the helper not enabled, both tests fail and onboarding opens below.
    // On the next launch kSeenWelcome is true, so kHelperApprovedOnce is set here and onboarding
    // is not opened again, even if the helper is still not enabled.
    if (defaults_.boolForKey(kSeenWelcome) ||
        helperManager_.state() == HelperManager::State::enabled) {
        defaults_.setBool(kHelperApprovedOnce, true);
    }

    statusMenu_.buildStatusMenu(StatusMenuController::Commands{
        .toggleArmed = weakly([](AppDelegate& self) { self.arming_.toggleArmed(); }),
        .approveHelper = weakly([](AppDelegate& self) { self.approveHelper(); }),
        .showAbout = weakly([](AppDelegate& self) { self.showAbout(); }),
        .openSettings = weakly([](AppDelegate& self) { self.openSettings(); }),
        .checkForUpdates = weakly([](AppDelegate& self) { self.checkForUpdates(); }),
        .uninstall = weakly([](AppDelegate& self) { self.uninstaller_.uninstall(); }),
        .quit = weakly([](AppDelegate& self) { self.quit(); }),
    });

    if (!defaults_.boolForKey(kHelperApprovedOnce) &&
        helperManager_.state() != HelperManager::State::enabled) {
        showOnboarding();
    }

    // Must follow the test of kSeenWelcome above: set any earlier, it would make a first launch
    // look like a later one and skip onboarding.
    defaults_.setBool(kSeenWelcome, true);

    recovery_.warmUpHelperIfStale();

    // The command line asked for on while the launch waited for the system.
    arming_.armForHeldTurnOns();
}

void AppDelegate::applicationWillTerminate() {
    arming_.applicationWillTerminate();
    // Harmless in must-install mode too, where the guard was never started and there is only an
    // empty subscription to reset.
    thermal_.stop();
}

// The command line

void AppDelegate::turnOn(Answer answer) {
    // Tested before built(), because buildStatusMenu runs only once the registration is answered;
    // a request made during the launch is thus held and not judged by a menu that is still to
    // come.
    if (launching_) {
        arming_.holdTurnOn(std::move(answer));  // the launch's end arms for it
        return;
    }
    if (!statusMenu_.built()) {
        answer(false, HelperRecovery::kMustMove);  // no menu: must-install mode
        return;
    }
    arming_.turnOn(std::move(answer));
}

// Passed on in every phase, during the launch and in must-install mode as well, unlike turnOn.
void AppDelegate::turnOff(std::function<void()> done) {
    arming_.turnOff(std::move(done));
}

// Onboarding and the menu commands

void AppDelegate::showOnboarding() {
    // The first callback tells the window whether the helper is enabled, the second opens the
    // Login Items window. Both hold the delegate weakly, since the window is a port that outlives
    // it.
    onboardingWindow_.show(
        [weak = weak_from_this()] {
            // With the delegate gone the answer is false, the same as for a helper that is not
            // enabled.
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

// The menu command does not register anything itself; it leads to the same onboarding window as a
// first launch.
void AppDelegate::approveHelper() {
    showOnboarding();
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

// Only asks the shell to end the program. The clean-up is in applicationWillTerminate, which the
// application connects to Qt's aboutToQuit signal, so it is not repeated here.
void AppDelegate::quit() {
    shell_.terminate();
}

}  // namespace roduvera

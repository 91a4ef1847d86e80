// The tray application: one per session, wired to the Linux implementations of every port. The
// program loads it from its module only to run it (see main.cpp).

#include "Application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "DesktopAppearance.h"
#include "GraphicalSession.h"
#include "HelperProtocol.h"
#include "IniDefaultsStore.h"
#include "JournalLog.h"
#include "LoginItemsRegistration.h"
#include "LoginItemsWindowController.h"
#include "OnboardingWindowController.h"
#include "PackageKitUpdater.h"
#include "PreparingWindowController.h"
#include "QtAlerts.h"
#include "QtAppShell.h"
#include "QtDBusControl.h"
#include "QtMainQueue.h"
#include "QtStatusBar.h"
#include "RemoteControl.h"
#include "SdBusHelperTransport.h"
#include "SettingsWindowController.h"
#include "SingleInstance.h"
#include "StatusIcons.h"
#include "SystemdServiceManager.h"
#include "TerminationSignals.h"
#include "roduvera/BuildConfig.h"

// Linux sources of the conditions.
#include "DrmDisplaySource.h"
#include "LogindAssertions.h"
#include "LogindLidSource.h"
#include "ProcExecutableLocation.h"
#include "SysfsThermalSource.h"
#include "UPowerSource.h"

namespace {

using namespace roduvera;

// The package roduvera is installed as (see cmake/Packaging.cmake).
constexpr const char* kPackageName = "roduvera";

// A test build's tests may shorten some of the application's intervals through variables of
// the environment, so that minutes of waiting take seconds; the product reads none of them. The
// value of name as a positive whole number, if it is set to one.
std::optional<long> testBuildSetting(const char* name) {
    if constexpr (build::kTestBuild) {
        if (const char* text = std::getenv(name)) {
            long value = 0;
            const char* end = text + std::strlen(text);
            const auto [ptr, ec] = std::from_chars(text, end, value);
            if (ec == std::errc() && ptr == end && value > 0) {
                return value;
            }
        }
    }
    return std::nullopt;
}

// How often the heat is sampled (RODUVERA_TEST_THERMAL_INTERVAL_MS, milliseconds).
std::chrono::milliseconds thermalInterval() {
    const auto ms = testBuildSetting("RODUVERA_TEST_THERMAL_INTERVAL_MS");
    return ms ? std::chrono::milliseconds(*ms) : SysfsThermalSource::kDefaultInterval;
}

// How long a call to the helper waits for its answer (RODUVERA_TEST_HELPER_TIMEOUT_MS,
// milliseconds).
std::chrono::milliseconds helperRequestTimeout() {
    const auto ms = testBuildSetting("RODUVERA_TEST_HELPER_TIMEOUT_MS");
    return ms ? std::chrono::milliseconds(*ms) : SdBusHelperTransport::kRequestTimeout;
}

// The main queue, whose clock runs RODUVERA_TEST_CLOCK_RATE times as fast as the monotonic
// clock when that is set: every delay of the application core (after()) passes that many times
// sooner, and the times it reads and reports count on that clock. Its timers then look at the
// clock every kRatedClockCheck, so that a delay ends at most that late.
constexpr std::chrono::milliseconds kRatedClockCheck{20};

std::unique_ptr<QtMainQueue> makeMainQueue() {
    const auto rate = testBuildSetting("RODUVERA_TEST_CLOCK_RATE");
    if (!rate || *rate == 1) {
        return std::make_unique<QtMainQueue>();
    }
    const auto origin = std::chrono::steady_clock::now();
    return std::make_unique<QtMainQueue>(
        [origin, rate = *rate] {
            return origin + (std::chrono::steady_clock::now() - origin) * rate;
        },
        kRatedClockCheck);
}

constexpr const char* kAnotherInstance =
    "[roduvera] another instance is already running — exiting this one";

}  // namespace

int roduvera_run_application(int argc, char** argv) {
    JournalLog log;
    // A second copy leaves before it needs a display.
    const std::string busName(HelperProtocol::kAppBusName);
    if (SingleInstance::heldElsewhere(busName)) {
        log.line(kAnotherInstance);
        return 0;
    }
    const std::unique_ptr<QApplication> app = GraphicalSession::open(argc, argv, log);
    QCoreApplication::setApplicationName(QStringLiteral("roduvera"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RODUVERA_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("it.ruvev.roduvera"));

    const auto instance = SingleInstance::claim(busName);
    if (!instance) {
        log.line(kAnotherInstance);
        return 0;
    }

    DesktopAppearance appearance(QDBusConnection::sessionBus());
    // A tray application: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(StatusIcons::applicationIcon());
    TerminationSignals terminationSignals;

    const std::string sysfs(build::kSysfsRoot);
    const std::unique_ptr<QtMainQueue> queue = makeMainQueue();
    QtMainQueue& mainQueue = *queue;
    SdBusHelperTransport helperTransport(helperRequestTimeout());
    SystemdServiceManager serviceManager;
    LogindAssertions powerAssertions;
    SysfsThermalSource thermalSource(sysfs, mainQueue, log, thermalInterval());
    UPowerSource powerSource(sysfs, mainQueue);
    LogindLidSource lidSource{std::string(build::kAcpiLidRoot)};
    DrmDisplaySource displaySource(sysfs);
    ProcExecutableLocation executableLocation;
    IniDefaultsStore defaults(mainQueue, log);
    QtAlerts alerts;
    QtAppShell shell;
    PackageKitUpdater updater(QString::fromUtf8(kPackageName));
    QtStatusBar statusBar(log);
    SettingsWindowController settingsWindow(defaults);
    OnboardingWindowController onboardingWindow;
    PreparingWindowController preparingWindow;
    // The delegate and the Login Items window's switch share the one registration.
    HelperManager helperManager(serviceManager, log);
    LoginItemsRegistration loginItemsSwitch(helperManager);
    LoginItemsWindowController loginItemsWindow(loginItemsSwitch);

    const std::shared_ptr<AppDelegate> delegate = AppDelegate::create(AppPorts{
        mainQueue, log, helperTransport, helperManager, powerAssertions, thermalSource, powerSource,
        lidSource, displaySource, executableLocation, defaults, alerts, shell, updater, statusBar,
        settingsWindow, onboardingWindow, preparingWindow, loginItemsWindow});
    // The command line's way in, on the name the single-instance claim owns. Requests wait in
    // the bus until the event loop runs, after the launch sequence.
    QtDBusControl controlBus(QDBusConnection::sessionBus(), mainQueue);
    RemoteControl remoteControl(*delegate, controlBus, mainQueue, log);

    QObject::connect(app.get(), &QCoreApplication::aboutToQuit, app.get(),
                     [&delegate] { delegate->applicationWillTerminate(); });

    delegate->applicationDidFinishLaunching();
    QApplication::exec();
    return 0;
}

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

// How often the heat is sampled. A test build lets its tests shorten it
// (RODUVERA_TEST_THERMAL_INTERVAL_MS, milliseconds), so that minutes of samples take seconds; the
// product has no such setting.
std::chrono::milliseconds thermalInterval() {
    if constexpr (build::kTestBuild) {
        if (const char* text = std::getenv("RODUVERA_TEST_THERMAL_INTERVAL_MS")) {
            long ms = 0;
            const char* end = text + std::strlen(text);
            const auto [ptr, ec] = std::from_chars(text, end, ms);
            if (ec == std::errc() && ptr == end && ms > 0) {
                return std::chrono::milliseconds(ms);
            }
        }
    }
    return SysfsThermalSource::kDefaultInterval;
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
    QtMainQueue mainQueue;
    SdBusHelperTransport helperTransport;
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

// The program roduvera: one tray application per session, wired to the Linux implementations
// of every port.

#include <QApplication>
#include <memory>
#include <string>

#include "AppDelegate.h"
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
#include "QtDBusHelperTransport.h"
#include "QtMainQueue.h"
#include "SettingsWindowController.h"
#include "SingleInstance.h"
#include "StatusIcons.h"
#include "SystemdServiceManager.h"
#include "TerminationSignals.h"
#include "TrayStatusBar.h"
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

// The Login Items window is made before the delegate that owns the registration it switches,
// so its switch reaches the registration through this once the delegate exists.
class LateBoundRegistration final : public BackgroundRegistration {
  public:
    void bind(BackgroundRegistration* target) { target_ = target; }
    bool isOn() override { return target_ != nullptr && target_->isOn(); }
    void setOn(bool on) override {
        if (target_ != nullptr) {
            target_->setOn(on);
        }
    }

  private:
    BackgroundRegistration* target_ = nullptr;
};

// The package roduvera is installed as (see cmake/Packaging.cmake).
constexpr const char* kPackageName = "roduvera";

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("roduvera"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RODUVERA_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("it.ruvev.roduvera"));

    JournalLog log;
    const auto instance = SingleInstance::claim(std::string(HelperProtocol::kAppBusName));
    if (!instance) {
        log.line("[roduvera] another instance is already running — exiting this one");
        return 0;
    }

    // A tray application: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(StatusIcons::applicationIcon());
    TerminationSignals terminationSignals;

    const std::string sysfs(build::kSysfsRoot);
    QtMainQueue mainQueue;
    QtDBusHelperTransport helperTransport;
    SystemdServiceManager serviceManager;
    LogindAssertions powerAssertions;
    SysfsThermalSource thermalSource(sysfs, mainQueue, log);
    UPowerSource powerSource(sysfs, mainQueue);
    LogindLidSource lidSource{std::string(build::kAcpiLidRoot)};
    DrmDisplaySource displaySource(sysfs);
    ProcExecutableLocation executableLocation;
    IniDefaultsStore defaults(mainQueue);
    QtAlerts alerts;
    QtAppShell shell;
    PackageKitUpdater updater(QString::fromUtf8(kPackageName));
    QtStatusBar statusBar(log);
    SettingsWindowController settingsWindow(defaults);
    OnboardingWindowController onboardingWindow;
    PreparingWindowController preparingWindow;
    LateBoundRegistration loginItemsSwitch;
    LoginItemsWindowController loginItemsWindow(loginItemsSwitch);

    const std::shared_ptr<AppDelegate> delegate = AppDelegate::create(AppPorts{
        mainQueue, log, helperTransport, serviceManager, powerAssertions, thermalSource,
        powerSource, lidSource, displaySource, executableLocation, defaults, alerts, shell, updater,
        statusBar, settingsWindow, onboardingWindow, preparingWindow, loginItemsWindow});
    LoginItemsRegistration registration(delegate->helperManager());
    loginItemsSwitch.bind(&registration);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                     [&delegate] { delegate->applicationWillTerminate(); });

    delegate->applicationDidFinishLaunching();
    QApplication::exec();
    return 0;
}

#include "Uninstaller.h"

namespace roduvera {

namespace {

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

Uninstaller::Uninstaller(const Parts& parts)
    : shell_(parts.shell),
      alerts_(parts.alerts),
      defaults_(parts.defaults),
      helperManager_(parts.helperManager),
      settingsWindow_(parts.settingsWindow),
      loginItemsWindow_(parts.loginItemsWindow),
      statusMenu_(parts.statusMenu),
      arming_(parts.arming) {}

void Uninstaller::uninstall() {
    shell_.activate();
    if (alerts_.runModal(kConfirmUninstall) != kAlertFirstButtonReturn) {
        return;
    }
    // The commands stay inert while the outcome alert and the Login Items window are up, and
    // the settings window writes nothing more.
    statusMenu_.disableCommands();
    settingsWindow_.close();
    // From here the process only winds down: a recovery or warm-up still under way must not
    // register the helper again or store anything after the domain is gone.
    arming_.uninstall();

    // The user's own step: the desktop may ask for an administrator's password meanwhile, and
    // the menu and the command line are served while it does.
    helperManager_.unregister(lifetime_.guard(
        *this, [](Uninstaller& self, bool removed) { self.finishUninstalling(removed); }));
}

void Uninstaller::finishUninstalling(bool removed) {
    defaults_.removePersistentDomain();

    if (removed) {
        alerts_.runModal(kRemoved);
    } else if (alerts_.runModal(kClearedOnly) == kAlertFirstButtonReturn) {
        loginItemsWindow_.show();
        // The Login Items window is ours and goes with the process: quit once the user is done
        // with it, not while it opens.
        loginItemsWindow_.waitUntilClosed();
    }
    shell_.terminate();
}

}  // namespace roduvera

#pragma once

#include "ArmingController.h"
#include "DefaultsStore.h"
#include "HelperManager.h"
#include "Lifetime.h"
#include "StatusMenuController.h"
#include "Ui.h"
#include "Windows.h"

namespace roduvera {

// "Uninstall roduvera…": once the user confirms, keep-awake goes off for good, the helper's
// registration and every stored preference are removed, the outcome is told, and the process
// quits. Main thread only.
class Uninstaller {
  public:
    struct Parts {
        AppShell& shell;
        Alerts& alerts;
        DefaultsStore& defaults;
        HelperManager& helperManager;
        SettingsWindowPort& settingsWindow;
        LoginItemsWindowPort& loginItemsWindow;
        StatusMenuController& statusMenu;
        ArmingController& arming;
    };

    explicit Uninstaller(const Parts& parts);
    Uninstaller(const Uninstaller&) = delete;
    Uninstaller& operator=(const Uninstaller&) = delete;

    void uninstall();

  private:
    void finishUninstalling(bool removed);

    AppShell& shell_;
    Alerts& alerts_;
    DefaultsStore& defaults_;
    HelperManager& helperManager_;
    SettingsWindowPort& settingsWindow_;
    LoginItemsWindowPort& loginItemsWindow_;
    StatusMenuController& statusMenu_;
    ArmingController& arming_;
    Lifetime lifetime_;
};

}  // namespace roduvera

#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ArmingController.h"
#include "HelperManager.h"
#include "Lifetime.h"
#include "Ui.h"

namespace roduvera {

// The status item in the desktop's tray and its menu: built once at launch, then redrawn
// from the arming state and the helper's registration. Main thread only.
class StatusMenuController {
  public:
    // The menu's commands, run when their items are chosen.
    struct Commands {
        std::function<void()> toggleArmed;
        std::function<void()> approveHelper;
        std::function<void()> showAbout;
        std::function<void()> openSettings;
        std::function<void()> checkForUpdates;
        std::function<void()> uninstall;
        std::function<void()> quit;
    };

    StatusMenuController(StatusBar& statusBar, HelperManager& helperManager,
                         const ArmingController& arming);
    StatusMenuController(const StatusMenuController&) = delete;
    StatusMenuController& operator=(const StatusMenuController&) = delete;

    // The item, then (later in the launch) its menu; each once.
    void createStatusItem();
    void buildStatusMenu(Commands commands);
    // The menu exists: the launch has finished outside must-install mode.
    bool built() const { return toggleItem_ != nullptr; }

    void refreshItems();
    void updateIcon();
    // Uninstall was confirmed: every command but quitting does nothing from now on, and its
    // item is shown disabled.
    void disableCommands();

  private:
    void menuWillOpen();

    StatusBar& statusBar_;
    HelperManager& helperManager_;
    const ArmingController& arming_;
    std::unique_ptr<StatusItem> statusItem_;
    MenuItem* toggleItem_ = nullptr;
    MenuItem* statusLineItem_ = nullptr;
    MenuItem* approveItem_ = nullptr;
    // The items of every command but quitting.
    std::vector<MenuItem*> commandItems_;
    bool commandsDisabled_ = false;
    Lifetime lifetime_;
};

}  // namespace roduvera

/*
 * Builds the status item's menu and keeps its items, tooltip and icon in line with the arming
 * controller and the helper manager. createStatusItem must run before buildStatusMenu, which uses
 * the item. refreshItems works out texts and enabled states afresh from the current state, also
 * whenever the menu is about to open; the icon is drawn apart, by updateIcon. After
 * disableCommands, no code here turns the commands on again.
 */
#include "StatusMenuController.h"

#include <string>
#include <utility>

namespace roduvera {

namespace {

// Status sentences.
const std::string kReconnecting = "Reconnecting roduvera’s helper…";
const std::string kOnSentence = "On — you can close the lid";
const std::string kOffSentence = "Off — your laptop will sleep normally";

}  // namespace

StatusMenuController::StatusMenuController(StatusBar& statusBar, HelperManager& helperManager,
                                           const ArmingController& arming)
    : statusBar_(statusBar), helperManager_(helperManager), arming_(arming) {}

void StatusMenuController::createStatusItem() {
    statusItem_ = statusBar_.createStatusItem();
}

void StatusMenuController::buildStatusMenu(Commands commands) {
    StatusMenu& menu = statusItem_->menu();
    menu.setOnWillOpen(
        lifetime_.guard(*this, [](StatusMenuController& self) { self.menuWillOpen(); }));

    // Every command but quitting does nothing once uninstall has been confirmed, and its item
    // is shown disabled from then on.
    const auto command = [this, &menu](const std::string& title, const std::string& key,
                                       std::function<void()> body) {
        MenuItem* item = menu.addItem(
            title, key,
            lifetime_.guard(*this, [body = std::move(body)](StatusMenuController& self) {
                // Checked at the click, so a command is stopped even if its item still looks
                // enabled.
                if (!self.commandsDisabled_) {
                    body();
                }
            }));
        commandItems_.push_back(item);
        return item;
    };
    toggleItem_ = command("Keep my laptop awake", "", std::move(commands.toggleArmed));
    statusLineItem_ = menu.addItem("", "", nullptr);
    statusLineItem_->setEnabled(false);
    menu.addSeparator();
    approveItem_ = command("Finish setup…", "", std::move(commands.approveHelper));
    command("About roduvera", "", std::move(commands.showAbout));
    command("Settings…", ",", std::move(commands.openSettings));
    command("Check for Updates…", "", std::move(commands.checkForUpdates));
    menu.addSeparator();
    command("Uninstall roduvera…", "", std::move(commands.uninstall));
    menu.addItem("Quit roduvera", "q", std::move(commands.quit));

    // Comes after the items exist: refreshItems takes a set toggleItem_ to mean that the status
    // line and the approve item are set too.
    refreshItems();
    updateIcon();
}

void StatusMenuController::refreshItems() {
    if (toggleItem_ == nullptr) {
        return;  // no menu in must-install mode
    }
    const bool armed = arming_.armed();
    // Handled first and left early, so that a later refresh cannot enable the toggle again.
    if (commandsDisabled_) {
        // Keep-awake is off from the moment uninstall turned it off, while its alerts are up.
        toggleItem_->setChecked(armed);
        statusLineItem_->setTitle(armed ? kOnSentence : kOffSentence);
        statusItem_->setToolTip(armed ? kOnSentence : kOffSentence);
        for (MenuItem* item : commandItems_) {
            item->setEnabled(false);
        }
        return;
    }
    const ArmingController::State state = arming_.state();
    const bool recovering = state == ArmingController::State::recovering;
    const bool enabledState = helperManager_.state() == HelperManager::State::enabled;
    approveItem_->setHidden(enabledState);
    toggleItem_->setChecked(armed);
    // Recovering locks the toggle; rearming does not, although both show the reconnecting
    // sentence.
    toggleItem_->setEnabled(enabledState && !recovering);

    // The first case that fits wins: reconnecting is shown even while armed, and a helper that is
    // not enabled is mentioned before on or off.
    const std::string* sentence = &kOffSentence;
    if (recovering || state == ArmingController::State::rearming) {
        sentence = &kReconnecting;
    } else if (!enabledState) {
        sentence = &ArmingController::kFinishSetup;
    } else if (armed) {
        sentence = &kOnSentence;
    }
    statusLineItem_->setTitle(*sentence);
    statusItem_->setToolTip(*sentence);
}

// refreshItems does not touch the icon, so a change of armed needs both calls.
void StatusMenuController::updateIcon() {
    if (!statusItem_) {
        return;  // none in must-install mode
    }
    statusItem_->setIcon(arming_.armed() ? StatusIcon::Coloured : StatusIcon::Template);
}

void StatusMenuController::disableCommands() {
    commandsDisabled_ = true;
    refreshItems();
}

// The items are drawn from the state already known before the helper manager is asked to refresh.
void StatusMenuController::menuWillOpen() {
    refreshItems();
    // The registration may have changed elsewhere; the menu follows the system's answer.
    helperManager_.refresh();
}

}  // namespace roduvera

#pragma once

#include "Ui.h"

class QMessageBox;

namespace roduvera {

// Gives a message box the look of every alert of the application: its icon, plain texts and a
// readable width. Buttons are the caller's.
void styleAsAlert(QMessageBox& box);

// Modal alerts over QMessageBox: the buttons in the given order, the first the default
// (Return), a button titled "Cancel" answering Escape; without buttons a single "OK". Without a
// "Cancel", Escape or closing the window ends the alert with -1.
class QtAlerts final : public Alerts {
  public:
    int runModal(const AlertSpec& alert) override;
};

}  // namespace roduvera

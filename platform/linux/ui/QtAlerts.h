#pragma once

#include "Ui.h"

namespace roduvera {

// Modal alerts over QMessageBox: the buttons in the given order, the first the default
// (Return), a button titled "Cancel" answering Escape; without buttons a single "OK". Without a
// "Cancel", Escape or closing the window ends the alert with -1.
class QtAlerts final : public Alerts {
  public:
    int runModal(const AlertSpec& alert) override;
};

}  // namespace roduvera

#pragma once

#include <memory>

#include "Log.h"
#include "Ui.h"

namespace roduvera {

// Makes the tray status item.
class QtStatusBar final : public StatusBar {
  public:
    explicit QtStatusBar(Log& log) : log_(log) {}
    std::unique_ptr<StatusItem> createStatusItem() override;

  private:
    Log& log_;
};

}  // namespace roduvera

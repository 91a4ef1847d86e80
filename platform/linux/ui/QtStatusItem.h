#pragma once

#include <QSystemTrayIcon>
#include <memory>

#include "Log.h"
#include "QtStatusMenu.h"
#include "TrayFallbackWindow.h"
#include "Ui.h"

namespace roduvera {

class PaletteWatch;

// The status item: a tray icon with its menu, or the fallback window where no tray host
// exists. Either shows with the first icon. The Off look is drawn in the palette's text colour
// and drawn again whenever the palette changes (a light or dark desktop theme).
class QtStatusItem final : public StatusItem {
  public:
    explicit QtStatusItem(Log& log);
    ~QtStatusItem() override;

    void setIcon(StatusIcon icon) override;
    StatusMenu& menu() override { return menu_; }

    // For tests and tools: the look last set, and whether the tray is in use.
    StatusIcon look() const { return look_; }
    bool inTray() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    TrayFallbackWindow* fallbackWindow() const { return fallback_.get(); }

  private:
    void drawIcon();

    // The menu goes last: the tray icon and the window use it to the end.
    QtStatusMenu menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<TrayFallbackWindow> fallback_;
    std::unique_ptr<PaletteWatch> paletteWatch_;
    StatusIcon look_ = StatusIcon::None;
};

}  // namespace roduvera

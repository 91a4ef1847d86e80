#pragma once

#include <QDBusConnection>
#include <QSystemTrayIcon>
#include <chrono>
#include <map>
#include <memory>

#include "Log.h"
#include "QtStatusMenu.h"
#include "StatusNotifierItem.h"
#include "TrayFallbackWindow.h"
#include "TrayHostWatch.h"
#include "Ui.h"

class QTimer;

namespace roduvera {

// The status item, wherever the desktop can show it, and again wherever it can when its tray
// hosts come and go: an item of the status-notifier host (whose panel shows the menu itself),
// else an XEmbed tray icon whose click opens the menu beside it, else, once no tray has come for
// a grace period, a small window with the state and the commands. It shows with its first icon.
class QtStatusItem final : public StatusItem {
  public:
    enum class Shown { Nowhere, StatusNotifier, XEmbed, Window };

    // bus is the session bus the status-notifier host is on; iconThemePath the folder of icon
    // themes that holds the named icon; grace how long the item waits for a tray host before it
    // opens its window.
    QtStatusItem(Log& log, QDBusConnection bus, QString iconThemePath,
                 std::chrono::milliseconds grace);
    ~QtStatusItem() override;

    void setIcon(StatusIcon icon) override;
    void setToolTip(const std::string& text) override;
    StatusMenu& menu() override { return menu_; }

    // For tests and tools.
    StatusIcon look() const { return look_; }
    Shown shown() const { return shown_; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    TrayFallbackWindow* fallbackWindow() const { return fallback_.get(); }
    StatusNotifierItem* statusNotifierItem() const { return sni_.get(); }

  private:
    class MenuAnchor;

    void place();
    void showIn(Shown where);
    void drawIcon();
    const QIcon& pictures(StatusIcon look);
    void popUpMenu(const QRect& anchor);

    Log& log_;
    // The menu goes last: everything that shows it uses it to the end.
    QtStatusMenu menu_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<StatusNotifierItem> sni_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<TrayFallbackWindow> fallback_;
    std::unique_ptr<MenuAnchor> anchor_;
    std::unique_ptr<TrayHostWatch> hosts_;
    QTimer* grace_ = nullptr;  // child of context_
    StatusIcon look_ = StatusIcon::None;
    // Each look's pictures, drawn the first time it shows: drawing them takes longer than the
    // rest of turning keep-awake on or off.
    std::map<StatusIcon, QIcon> pictures_;
    bool iconSet_ = false;
    QString toolTip_;
    Shown shown_ = Shown::Nowhere;
};

}  // namespace roduvera

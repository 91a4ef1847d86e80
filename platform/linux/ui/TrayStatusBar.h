#pragma once

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "Log.h"
#include "Ui.h"

class QLabel;
class QVBoxLayout;

namespace roduvera {

// One menu entry over a QAction. A check mark is only ever set by the application: clicking
// the item runs its action and leaves the mark as the application last set it.
class QtMenuItem final : public MenuItem {
  public:
    QtMenuItem(QAction* action, std::function<void()> onChosen);
    ~QtMenuItem() override;

    void setTitle(const std::string& title) override;
    void setChecked(bool checked) override;
    void setEnabled(bool enabled) override;
    void setHidden(bool hidden) override;

    QAction* action() const { return action_; }

  private:
    QAction* action_;
    bool checked_ = false;
};

// The status menu over a QMenu. Key equivalents become Ctrl shortcuts, shown in the menu.
class QtStatusMenu final : public StatusMenu {
  public:
    QtStatusMenu();
    ~QtStatusMenu() override;

    MenuItem* addItem(const std::string& title, const std::string& keyEquivalent,
                      std::function<void()> action) override;
    void addSeparator() override;
    void setOnWillOpen(std::function<void()> handler) override;

    QMenu* menu() const { return menu_.get(); }

  private:
    std::unique_ptr<QMenu> menu_;
    std::vector<std::unique_ptr<QtMenuItem>> items_;
    std::function<void()> onWillOpen_;
};

// Stands in for the tray where the desktop has no tray host: a small window showing the
// icon, the status line and the menu's commands as buttons.
class TrayFallbackWindow final : public QWidget {
  public:
    TrayFallbackWindow();
    void setIcon(const QIcon& icon);
    void setMenu(QMenu* menu);

  protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void addAction(QAction* action);

    QLabel* iconLabel_;
    QVBoxLayout* commands_;
    QPointer<QMenu> menu_;
};

class PaletteWatch;

// The status item: a tray icon, or the fallback window where no tray host exists. The Off look
// is drawn in the palette's text colour and drawn again whenever the palette changes (a light
// or dark desktop theme).
class QtStatusItem final : public StatusItem {
  public:
    explicit QtStatusItem(Log& log);
    ~QtStatusItem() override;

    bool hasButton() override;
    void setIcon(StatusIcon icon) override;
    void setMenu(StatusMenu* menu) override;

    // For tests and tools: the look last set, and whether the tray is in use.
    StatusIcon look() const { return look_; }
    bool inTray() const { return tray_ != nullptr; }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    TrayFallbackWindow* fallbackWindow() const { return fallback_.get(); }

  private:
    void drawIcon();

    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<TrayFallbackWindow> fallback_;
    std::unique_ptr<PaletteWatch> paletteWatch_;
    StatusIcon look_ = StatusIcon::None;
};

class QtStatusBar final : public StatusBar {
  public:
    explicit QtStatusBar(Log& log) : log_(log) {}
    std::unique_ptr<StatusItem> createStatusItem() override;
    std::unique_ptr<StatusMenu> createMenu() override;

  private:
    Log& log_;
};

}  // namespace roduvera

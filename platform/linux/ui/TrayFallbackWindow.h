#pragma once

#include <QMenu>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace roduvera {

// Stands in for the tray where the desktop has no tray host: a small window showing the
// icon, the status line and the menu's commands as buttons, following the menu as items are
// added to it. The menu outlives the window.
class TrayFallbackWindow final : public QWidget {
  public:
    explicit TrayFallbackWindow(QMenu& menu);
    void setIcon(const QIcon& icon);

  protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void addRow(QAction* action);

    QMenu& menu_;
    QLabel* iconLabel_;
    QVBoxLayout* commands_;
};

}  // namespace roduvera

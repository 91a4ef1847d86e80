#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace roduvera {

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

}  // namespace roduvera

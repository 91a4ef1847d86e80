#pragma once

#include <QPointer>
#include <functional>

#include "Ui.h"

class QDialog;

namespace roduvera {

// The application object over QApplication.
class QtAppShell final : public AppShell {
  public:
    QtAppShell();
    ~QtAppShell() override;

    // Brings the application's visible windows forward and activates the front one. X11 and
    // Wayland let the window manager have the last word on focus.
    void activate() override;
    // Leaves the event loop; the clean-up connected to QCoreApplication::aboutToQuit runs
    // before the program returns 0.
    void terminate() override;
    void showAboutPanel() override;
    void openUrl(const std::string& url) override;

  private:
    QPointer<QDialog> about_;
};

}  // namespace roduvera

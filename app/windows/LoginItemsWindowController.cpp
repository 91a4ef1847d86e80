/*
 * Keeps one login items window and can block its caller until that window is hidden.
 */
#include "LoginItemsWindowController.h"

#include <QEventLoop>

#include "GuidedWindow.h"
#include "LoginItemsView.h"

namespace roduvera {
namespace {
constexpr int kWidth = 380;
}

LoginItemsWindowController::LoginItemsWindowController(BackgroundRegistration& registration)
    : registration_(registration) {}

// Defined here because the header only declares GuidedWindow, and unique_ptr needs the complete
// type to delete it.
LoginItemsWindowController::~LoginItemsWindowController() = default;

void LoginItemsWindowController::show() {
    if (!window_) {
        window_ = std::make_unique<GuidedWindow>(QStringLiteral("Login Items"),
                                                 GuidedWindow::CloseButton::Shown);
        view_ = new LoginItemsView(registration_);
        window_->setContent(view_);
        // Measures the content, so it has to follow setContent.
        window_->fitTo(kWidth);
    } else {
        view_->refresh();
    }
    // What it showed was what the system said last; the switch follows its fresh answer.
    view_->reread();
    window_->present();
}

void LoginItemsWindowController::waitUntilClosed() {
    // With no visible window, the loop below could wait for a hidden signal that never comes.
    if (!window_ || !window_->isVisible()) {
        return;
    }
    // The nested loop goes on delivering events, so the window stays usable while the caller
    // waits.
    QEventLoop loop;
    QObject::connect(window_.get(), &GuidedWindow::hidden, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace roduvera

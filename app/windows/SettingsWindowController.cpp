/*
 * Creates the settings window on the first show(), with the view at its centre and shortcuts that
 * close it, and presents the same window on each call. Nothing exists before that, so close() does
 * nothing until the window has been shown once.
 */
#include "SettingsWindowController.h"

#include <QKeySequence>
#include <QShortcut>

#include "GuidedWindow.h"
#include "SettingsView.h"

namespace roduvera {

SettingsWindowController::SettingsWindowController(DefaultsStore& defaults) : defaults_(defaults) {}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::show() {
    if (!window_) {
        window_ = std::make_unique<GuidedWindow>(QStringLiteral("roduvera Settings"),
                                                 GuidedWindow::CloseButton::Shown);
        view_ = new SettingsView(defaults_);
        window_->setContent(view_, Qt::AlignCenter);
        // The view fixes its own size in its constructor, so size() is already right before
        // anything is on screen.
        window_->setFixedSize(view_->size());
        // Closed from the keyboard as Linux windows are: Escape, and Ctrl+W (the platform's
        // Close keys).
        QList<QKeySequence> keys{QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)};
        // The platform's list may repeat a key chosen above, such as Ctrl+W; the check keeps the
        // first entry and drops the repeat.
        for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Close)) {
            if (!keys.contains(key)) {
                keys << key;  // one shortcut per key, or neither fires
            }
        }
        for (const QKeySequence& key : keys) {
            // Owned by the window and deleted with it.
            auto* shortcut = new QShortcut(key, window_.get());
            QObject::connect(shortcut, &QShortcut::activated, window_.get(), &QWidget::close);
        }
    }
    window_->present();
}

void SettingsWindowController::close() {
    if (window_) {
        window_->close();
    }
}

}  // namespace roduvera

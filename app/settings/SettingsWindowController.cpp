/*
 * Builds the settings window on the first show and keeps it, so later calls only bring the same
 * window forward.
 */
#include "SettingsWindowController.h"

#include <QVBoxLayout>

#include "GuidedWindow.h"
#include "SettingsView.h"

namespace roduvera {

SettingsWindowController::SettingsWindowController(DefaultsStore& defaults) : defaults_(defaults) {}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::show() {
    if (!window_) {
        window_ = std::make_unique<GuidedWindow>(QStringLiteral("roduvera Settings"),
                                                 GuidedWindow::CloseButton::Shown);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new SettingsView(defaults_);
        layout->addWidget(view_, 0, Qt::AlignCenter);
        // The window copies the size the view has at this point, so the view must have settled its
        // size by the end of its constructor.
        window_->setFixedSize(view_->size());
    }
    window_->present();
}

}  // namespace roduvera

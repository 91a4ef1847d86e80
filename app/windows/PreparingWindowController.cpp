#include "PreparingWindowController.h"

#include "GuidedWindow.h"
#include "PreparingView.h"

namespace roduvera {
namespace {
constexpr int kWidth = 380;
}

PreparingWindowController::PreparingWindowController() = default;

// The window goes first: its view stops observing the model before the model ends.
PreparingWindowController::~PreparingWindowController() {
    window_.reset();
}

void PreparingWindowController::showPreparing() {
    model_.setFailed(false);
    model_.setNeedsMove(false);
    present();
}

void PreparingWindowController::showFailed() {
    model_.setNeedsMove(false);
    model_.setFailed(true);
    present();
}

void PreparingWindowController::showFailedNeedsMove(bool onDiskImage) {
    model_.setFailed(true);
    model_.setNeedsMove(true);
    model_.setOnDiskImage(onDiskImage);
    present();
}

void PreparingWindowController::close() {
    if (window_) {
        window_->hide();
    }
}

void PreparingWindowController::present() {
    if (!window_) {
        // Closing the window, or Escape, is its cancel choice in every face: waiting included,
        // so a helper that never answers cannot hold the user in a window with no way out.
        window_ = std::make_unique<GuidedWindow>(QStringLiteral("roduvera"),
                                                 GuidedWindow::CloseButton::Cancels);
        QObject::connect(window_.get(), &GuidedWindow::cancelRequested, window_.get(),
                         [this] { model_.onCancel(); });
        view_ = new PreparingView(model_);
        window_->setContent(view_);
        QObject::connect(view_, &PreparingView::redrawn, window_.get(), [this] { fitWindow(); });
        fitWindow();
    }
    window_->present();
}

void PreparingWindowController::fitWindow() {
    window_->setDefaultButton(view_->defaultButton());
    window_->setCancelButton(view_->cancelButton());
    window_->fitTo(kWidth);
}

}  // namespace roduvera

/*
 * Builds the onboarding window on the first show() and merely presents it on later ones, whose
 * arguments go unused. The view receives the caller's two callbacks plus one that closes the
 * window. Each time the view redraws, the window gets its default button and its size set again.
 */
#include "OnboardingWindowController.h"

#include <QPointer>
#include <QPushButton>

#include "GuidedWindow.h"
#include "OnboardingView.h"

namespace roduvera {
namespace {
constexpr int kWidth = 380;
}

OnboardingWindowController::OnboardingWindowController() = default;
OnboardingWindowController::~OnboardingWindowController() = default;

void OnboardingWindowController::show(std::function<bool()> isEnabled,
                                      std::function<void()> openLoginItems) {
    if (!window_) {
        window_ = std::make_unique<GuidedWindow>(QStringLiteral("Welcome to roduvera"),
                                                 GuidedWindow::CloseButton::Shown);
        // Holds the window weakly: once the controller and its window are gone it does nothing.
        auto onClose = [window = QPointer<GuidedWindow>(window_.get())] {
            if (window) {
                window->close();
            }
        };
        view_ = new OnboardingView(std::move(isEnabled), std::move(openLoginItems), onClose);
        window_->setContent(view_);
        GuidedWindow* window = window_.get();
        auto fit = [window, view = view_] {
            window->setDefaultButton(view->closeButton());
            window->fitTo(kWidth);
        };
        // The window is the context object, so the connection ends when either side is destroyed;
        // that is why fit can hold raw pointers.
        QObject::connect(view_, &OnboardingView::redrawn, window, fit);
        // Run once by hand, since the view's first redraw happened in its constructor, before this
        // connection existed.
        fit();
    }
    window_->present();
}

}  // namespace roduvera

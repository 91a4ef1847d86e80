#pragma once

#include <memory>

#include "Windows.h"

namespace roduvera {

class GuidedWindow;
class OnboardingView;

// The onboarding window. Built, with the callbacks of the first show, on the first show and
// kept unchanged for the life of the controller; later shows only bring it back.
class OnboardingWindowController final : public OnboardingWindowPort {
  public:
    OnboardingWindowController();
    ~OnboardingWindowController() override;

    void show(std::function<bool()> isEnabled, std::function<void()> openLoginItems) override;

    GuidedWindow* window() const { return window_.get(); }
    OnboardingView* view() const { return view_; }

  private:
    std::unique_ptr<GuidedWindow> window_;
    OnboardingView* view_ = nullptr;
};

}  // namespace roduvera

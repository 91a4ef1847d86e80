/*
 * Stands in for the onboarding window: show() counts and journals the call, then keeps both
 * callbacks, replacing earlier ones, so that a test can invoke them itself.
 */
#pragma once

#include <functional>

#include "Journal.h"
#include "Windows.h"

namespace roduvera::testing {

class FakeOnboardingWindow final : public OnboardingWindowPort {
  public:
    explicit FakeOnboardingWindow(Journal& j) : journal_(j) {}
    int shows = 0;
    std::function<bool()> isEnabled;
    std::function<void()> openLoginItems;
    void show(std::function<bool()> e, std::function<void()> o) override {
        ++shows;
        journal_.add("onboarding.show");
        isEnabled = std::move(e);
        openLoginItems = std::move(o);
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing

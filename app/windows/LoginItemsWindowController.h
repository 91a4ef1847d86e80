#pragma once

#include <memory>

#include "Windows.h"

namespace roduvera {

class GuidedWindow;
class LoginItemsView;

// The window that stands in for the desktop's list of background items: one switch for the
// helper's registration. Built on the first show and kept; every show asks for the
// registration afresh.
class LoginItemsWindowController final : public LoginItemsWindowPort {
  public:
    explicit LoginItemsWindowController(BackgroundRegistration& registration);
    ~LoginItemsWindowController() override;

    void show() override;
    void waitUntilClosed() override;

    GuidedWindow* window() const { return window_.get(); }
    LoginItemsView* view() const { return view_; }

  private:
    BackgroundRegistration& registration_;
    std::unique_ptr<GuidedWindow> window_;
    LoginItemsView* view_ = nullptr;
};

}  // namespace roduvera

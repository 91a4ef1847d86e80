#pragma once

#include <memory>

#include "DefaultsStore.h"
#include "Windows.h"

namespace roduvera {

class GuidedWindow;
class SettingsView;

// The settings window, built on the first show and kept; closing it only hides it.
class SettingsWindowController final : public SettingsWindowPort {
  public:
    explicit SettingsWindowController(DefaultsStore& defaults);
    ~SettingsWindowController() override;

    void show() override;
    void close() override;

    GuidedWindow* window() const { return window_.get(); }
    SettingsView* view() const { return view_; }

  private:
    DefaultsStore& defaults_;
    std::unique_ptr<GuidedWindow> window_;
    SettingsView* view_ = nullptr;
};

}  // namespace roduvera

#pragma once

#include <memory>

#include "PreparingModel.h"
#include "Windows.h"

namespace roduvera {

class GuidedWindow;
class PreparingView;

// The preparing window: waiting for the helper, the helper failed, or the application must be
// moved. Built on the first show and kept; the face follows the model.
class PreparingWindowController final : public PreparingWindowPort {
  public:
    PreparingWindowController();
    ~PreparingWindowController() override;

    PreparingModel& model() override { return model_; }
    void showPreparing() override;
    void showFailed() override;
    void showFailedNeedsMove(bool onDiskImage = false) override;
    void close() override;

    // The window once the first show has built it, else null.
    GuidedWindow* window() const { return window_.get(); }
    PreparingView* view() const { return view_; }

  private:
    void present();
    void fitWindow();

    PreparingModel model_;
    std::unique_ptr<GuidedWindow> window_;
    PreparingView* view_ = nullptr;
};

}  // namespace roduvera

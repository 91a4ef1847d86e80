#pragma once

#include <functional>
#include <utility>

namespace roduvera {

// What the preparing window shows, and what its buttons do. The three flags are observable:
// every assignment, even of the value already held, tells the observer to redraw. The
// callbacks are read at the moment of a click.
class PreparingModel {
  public:
    using Callback = std::function<void()>;

    bool failed() const { return failed_; }
    bool needsMove() const { return needsMove_; }
    bool onDiskImage() const { return onDiskImage_; }

    void setFailed(bool value) { assign(failed_, value); }
    void setNeedsMove(bool value) { assign(needsMove_, value); }
    void setOnDiskImage(bool value) { assign(onDiskImage_, value); }

    Callback onRetry = [] {};
    Callback onOpenLoginItems = [] {};
    Callback onCancel = [] {};
    Callback onOpenApplications = [] {};

    // The view that redraws on every assignment of a flag.
    void setObserver(Callback observer) { observer_ = std::move(observer); }

  private:
    void assign(bool& field, bool value) {
        field = value;
        if (observer_) {
            observer_();
        }
    }

    bool failed_ = false;
    bool needsMove_ = false;
    bool onDiskImage_ = false;
    Callback observer_;
};

}  // namespace roduvera

#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Subscription.h"

namespace roduvera {

// The application's main thread as a queue. All timing of the application core runs through
// it, so tests can drive time with a manual clock.
class MainQueue {
  public:
    using Work = std::function<void()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~MainQueue() = default;

    // Runs work on the main thread later, after everything submitted before it. Safe to call
    // from any thread.
    virtual void async(Work work) = 0;
    // Runs work once on the main thread when delay has passed, counted from this call. Any
    // delay a std::chrono::milliseconds holds works, to the second.
    virtual void after(std::chrono::milliseconds delay, Work work) = 0;
    // Runs work on the main thread every interval until the returned handle is destroyed.
    virtual std::unique_ptr<Subscription> every(std::chrono::milliseconds interval, Work work) = 0;
    // The monotonic time that after() and every() count their delays on.
    virtual TimePoint monotonicNow() const = 0;
};

}  // namespace roduvera

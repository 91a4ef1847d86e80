#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "MainQueue.h"

namespace roduvera {

// The main queue over the Qt event loop of the thread that creates it (the main thread).
// async() may be called from any thread; after() and every() too, they hop to the main thread
// to start their timer.
// A Qt timer counts in int milliseconds (at most about 24.8 days), so after() waits for a
// longer delay in steps no longer than that, each measured again against the clock: the work
// runs when its delay has passed on the clock, never before, whatever the timers did. every()
// takes intervals a Qt timer holds.
class QtMainQueue final : public MainQueue {
  public:
    using Clock = std::function<TimePoint()>;

    QtMainQueue();
    // Time read from clock, and no single Qt timer longer than longestTimer: for tests, which
    // move the clock by hand.
    QtMainQueue(Clock clock, std::chrono::milliseconds longestTimer);
    ~QtMainQueue() override;

    void async(Work work) override;
    void after(std::chrono::milliseconds delay, Work work) override;
    std::unique_ptr<Subscription> every(std::chrono::milliseconds interval, Work work) override;
    TimePoint monotonicNow() const override { return clock_(); }

  private:
    // On the main thread: a timer towards due, or work if due has come.
    void wakeAt(TimePoint due, Work work);

    Clock clock_;
    std::chrono::milliseconds longestTimer_;
    // Lives in the main thread; everything queued here dies with it.
    QObject* context_;
};

}  // namespace roduvera

#include "QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <utility>

namespace roduvera {

namespace {

// A repeating timer that stops when its handle goes. The handle may be dropped on any thread;
// the timer itself is only touched on the main thread.
class QtRepeatingTimer final : public Subscription {
  public:
    QtRepeatingTimer(QObject* context, std::chrono::milliseconds interval, MainQueue::Work work) {
        const bool onMainThread = QThread::currentThread() == context->thread();
        timer_ = new QTimer(onMainThread ? context : nullptr);
        timer_->setInterval(interval);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(work));
        if (onMainThread) {
            timer_->start();  // the first tick comes one interval from now
            return;
        }
        timer_->moveToThread(context->thread());
        QPointer<QTimer> timer = timer_;
        QMetaObject::invokeMethod(
            context,
            [context, timer] {
                if (timer) {
                    timer->setParent(context);
                    timer->start();
                }
            },
            Qt::QueuedConnection);
    }
    ~QtRepeatingTimer() override {
        if (!timer_) {
            return;
        }
        if (QThread::currentThread() == timer_->thread()) {
            delete timer_.data();
        } else {
            timer_->deleteLater();
        }
    }

  private:
    QPointer<QTimer> timer_;
};

}  // namespace

// The longest interval a Qt timer takes.
constexpr std::chrono::milliseconds kLongestQtTimer{std::numeric_limits<int>::max()};

QtMainQueue::QtMainQueue()
    : QtMainQueue([] { return std::chrono::steady_clock::now(); }, kLongestQtTimer) {}

QtMainQueue::QtMainQueue(Clock clock, std::chrono::milliseconds longestTimer)
    : clock_(std::move(clock)),
      longestTimer_(std::clamp(longestTimer, std::chrono::milliseconds(0), kLongestQtTimer)),
      context_(new QObject) {}

QtMainQueue::~QtMainQueue() {
    delete context_;
}

void QtMainQueue::async(Work work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::after(std::chrono::milliseconds delay, Work work) {
    // Counted from now, wherever the call comes from. A delay past what the clock can hold is
    // as good as never.
    const TimePoint start = clock_();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - start);
    const TimePoint due = delay < room ? start + delay : TimePoint::max();
    if (QThread::currentThread() == context_->thread()) {
        wakeAt(due, std::move(work));
        return;
    }
    QMetaObject::invokeMethod(
        context_, [this, due, work = std::move(work)]() mutable { wakeAt(due, std::move(work)); },
        Qt::QueuedConnection);
}

void QtMainQueue::wakeAt(TimePoint due, Work work) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock_());
    // A coarse timer may fire a little early, and a long delay takes several timers: each time
    // the clock says whether the delay has passed. The timers belong to the context, so none
    // outlives this queue.
    QTimer::singleShot(std::clamp(left, std::chrono::milliseconds(0), longestTimer_), context_,
                       [this, due, work = std::move(work)]() mutable {
                           if (clock_() < due) {
                               wakeAt(due, std::move(work));
                           } else {
                               work();
                           }
                       });
}

std::unique_ptr<Subscription> QtMainQueue::every(std::chrono::milliseconds interval, Work work) {
    return std::make_unique<QtRepeatingTimer>(context_, interval, std::move(work));
}

}  // namespace roduvera

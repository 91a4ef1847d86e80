#include "QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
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

QtMainQueue::QtMainQueue() : context_(new QObject) {}

QtMainQueue::~QtMainQueue() {
    delete context_;
}

void QtMainQueue::async(Work work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::after(std::chrono::milliseconds delay, Work work) {
    if (QThread::currentThread() == context_->thread()) {
        QTimer::singleShot(delay, context_, std::move(work));
        return;
    }
    QObject* context = context_;
    QMetaObject::invokeMethod(
        context_,
        [context, delay, work = std::move(work)]() mutable {
            QTimer::singleShot(delay, context, std::move(work));
        },
        Qt::QueuedConnection);
}

std::unique_ptr<Subscription> QtMainQueue::every(std::chrono::milliseconds interval, Work work) {
    return std::make_unique<QtRepeatingTimer>(context_, interval, std::move(work));
}

}  // namespace roduvera

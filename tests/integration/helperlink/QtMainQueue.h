/*
 * Runs work on the Qt event loop, so nothing passed in is called before the caller returns to that
 * loop. A QCoreApplication must exist first, since async and after use it as the context object of
 * the call.
 */
#pragma once

#include <QCoreApplication>
#include <QTimer>

#include <memory>
#include <utility>

#include "MainQueue.h"

namespace roduvera::testing {

// The main queue of the drivers: the Qt event loop of the main thread.
class QtMainQueue final : public MainQueue {
  public:
    void async(Work work) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                                  Qt::QueuedConnection);
    }
    void after(std::chrono::milliseconds delay, Work work) override {
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
    }
    std::unique_ptr<Subscription> every(std::chrono::milliseconds interval, Work work) override {
        struct Repeating final : Subscription {
            QTimer timer;
        };
        // The returned subscription owns the timer, so destroying it ends the ticks.
        auto repeating = std::make_unique<Repeating>();
        repeating->timer.setInterval(interval);
        QObject::connect(&repeating->timer, &QTimer::timeout, std::move(work));
        repeating->timer.start();
        return repeating;
    }
};

}  // namespace roduvera::testing

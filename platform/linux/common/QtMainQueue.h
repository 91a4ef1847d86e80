#pragma once

#include <QObject>
#include <QPointer>

#include "MainQueue.h"

namespace roduvera {

// The main queue over the Qt event loop of the thread that creates it (the main thread).
// async() may be called from any thread; after() and every() too, they hop to the main thread
// to start their timer.
class QtMainQueue final : public MainQueue {
  public:
    QtMainQueue();
    ~QtMainQueue() override;

    void async(Work work) override;
    void after(std::chrono::milliseconds delay, Work work) override;
    std::unique_ptr<Subscription> every(std::chrono::milliseconds interval, Work work) override;

  private:
    // Lives in the main thread; everything queued here dies with it.
    QObject* context_;
};

}  // namespace roduvera

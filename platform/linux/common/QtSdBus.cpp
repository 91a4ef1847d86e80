#include "QtSdBus.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

namespace roduvera {

namespace {

std::chrono::microseconds monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

QtSdBus::QtSdBus(sd_bus* bus, std::function<void()> ended) : bus_(bus), ended_(std::move(ended)) {
    timeout_.setSingleShot(true);
    QObject::connect(&timeout_, &QTimer::timeout, this, [this] { process(); });
    const int fd = sd_bus_get_fd(bus);
    if (fd >= 0) {
        readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        QObject::connect(readable_.get(), &QSocketNotifier::activated, this, [this] { process(); });
        QObject::connect(writable_.get(), &QSocketNotifier::activated, this, [this] { process(); });
    } else {
        // A connection with a socket of its own each way cannot be watched here.
        sd_bus_close(bus);
    }
    // The greeting is already on its way; go on with it from the event loop.
    QTimer::singleShot(0, this, [this] { process(); });
    rearm();
}

QtSdBus::~QtSdBus() {
    // The notifiers go before the socket they watch.
    readable_.reset();
    writable_.reset();
}

void QtSdBus::process() {
    if (over_ || processing_) {
        return;
    }
    const Lifetime::Watch watch = lifetime_.watch();
    processing_ = true;
    int r = 0;
    // A connection that is closing hands its calls their errors one at a time, and each step
    // returns what the call's handler returned, 0 as likely as not: it has more to do until it
    // is closed, which the next step then reports as an error.
    do {
        r = sd_bus_process(bus_.get(), nullptr);
    } while (watch.alive() && (r > 0 || (r == 0 && sd_bus_is_open(bus_.get()) <= 0)));
    if (!watch.alive()) {
        return;  // a handler destroyed this object; the bus is gone with it
    }
    processing_ = false;
    if (r < 0) {
        end();
        return;
    }
    rearm();
}

void QtSdBus::rearm() {
    if (over_ || processing_) {
        return;
    }
    if (sd_bus_is_open(bus_.get()) <= 0 || !readable_) {
        QTimer::singleShot(0, this, [this] { process(); });
        return;
    }
    const int events = sd_bus_get_events(bus_.get());
    writable_->setEnabled(events > 0 && (events & POLLOUT) != 0);
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
        // Rounded up, so the timer never fires before sd-bus's time has come.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
            std::chrono::microseconds(until) - monotonicNow(), std::chrono::microseconds(0)));
        timeout_.start(std::min(left, std::chrono::milliseconds(INT_MAX)));
    } else {
        timeout_.stop();
    }
}

void QtSdBus::end() {
    over_ = true;
    if (readable_) {
        readable_->setEnabled(false);
        writable_->setEnabled(false);
    }
    timeout_.stop();
    // Whatever sd-bus had not got to yet is dropped with the connection.
    sd_bus_close(bus_.get());
    // Called from a copy of its own: it may destroy this object.
    if (const std::function<void()> ended = ended_) {
        ended();
    }
}

}  // namespace roduvera

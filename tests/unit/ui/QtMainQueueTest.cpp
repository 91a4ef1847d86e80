// The Qt main queue with delays longer than one Qt timer holds (an int of milliseconds).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "CaseName.h"
#include "QtCoreApp.h"
#include "QtMainQueue.h"

namespace roduvera {
namespace {

using namespace std::chrono_literals;
using TimePoint = MainQueue::TimePoint;

QCoreApplication& app() {
    return roduvera::testing::qtCoreApp("main_queue_tests");
}

// Runs the event loop for a while, or until done().
bool spin(
    std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct LongDelay {
    const char* name;
    std::chrono::milliseconds delay;
};

constexpr std::chrono::milliseconds kInt31{1LL << 31};

// Around where an int of milliseconds turns negative or wraps, and the longest limits the
// command line (366 days) and the bus (2³² − 1 seconds) take.
const LongDelay kLongDelays[] = {
    {"Int31", kInt31},
    {"Int31AndASecond", kInt31 + 1s},
    {"Int32AndAMillisecond", 2 * kInt31 + 1ms},
    {"Days366", 366 * 24h},
    {"LongestBusSeconds", std::chrono::seconds(4294967295LL)},
};

class QtMainQueueLongDelay : public ::testing::TestWithParam<LongDelay> {
  protected:
    void SetUp() override { app(); }
};

TEST_P(QtMainQueueLongDelay, DoesNotEndAtOnce) {
    QtMainQueue queue;
    bool ran = false;
    bool shortRan = false;
    queue.after(GetParam().delay, [&] { ran = true; });
    queue.after(10ms, [&] { shortRan = true; });
    ASSERT_TRUE(spin(3s, [&] { return shortRan; }));
    spin(50ms);
    EXPECT_FALSE(ran);
}

TEST_P(QtMainQueueLongDelay, EndsOnceItsTimeHasPassedOnTheClockAndNotBefore) {
    // The clock moves only by hand; no single timer is longer than 2 ms, so a long delay
    // takes many of them, each asking the clock again.
    TimePoint now{};
    QtMainQueue queue([&now] { return now; }, 2ms);
    int runs = 0;
    queue.after(GetParam().delay, [&] { ++runs; });

    spin(30ms);
    EXPECT_EQ(runs, 0) << "the clock has not moved";
    now += GetParam().delay - 1s;
    spin(30ms);
    EXPECT_EQ(runs, 0) << "a second early";
    now += 1s;
    EXPECT_TRUE(spin(3s, [&] { return runs > 0; }));
    spin(20ms);
    EXPECT_EQ(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(Delays, QtMainQueueLongDelay, ::testing::ValuesIn(kLongDelays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QtMainQueue, AShortDelayIsNeverRunInsideTheCallThatAsksForIt) {
    app();
    TimePoint now{};
    QtMainQueue queue([&now] { return now; }, 2ms);
    bool ran = false;
    queue.after(0ms, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(spin(3s, [&] { return ran; }));
}

TEST(QtMainQueue, ADelayCountsFromTheCallAskedFromAnotherThread) {
    app();
    TimePoint now{};
    QtMainQueue queue([&now] { return now; }, 2ms);
    bool ran = false;
    now += 1h;  // the delay is counted from here, not from the queue's start
    std::thread([&] { queue.after(10min, [&] { ran = true; }); }).join();
    now += 9min;
    spin(30ms);
    EXPECT_FALSE(ran);
    now += 1min;
    EXPECT_TRUE(spin(3s, [&] { return ran; }));
}

TEST(QtMainQueue, MonotonicNowIsTheClockTheDelaysCountOn) {
    app();
    TimePoint now = TimePoint{} + 5s;
    QtMainQueue fake([&now] { return now; }, 2ms);
    EXPECT_EQ(fake.monotonicNow(), TimePoint{} + 5s);
    QtMainQueue real;
    const auto before = std::chrono::steady_clock::now();
    const auto read = real.monotonicNow();
    EXPECT_GE(read, before);
    EXPECT_LE(read, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace roduvera

#include <gtest/gtest.h>

#include "CaseName.h"

#include <chrono>

#include "FakeDisplaySource.h"
#include "FakeLidSource.h"
#include "LidMonitor.h"
#include "ManualQueue.h"

namespace roduvera {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplaySource;
using testing::FakeLidSource;
using testing::ManualQueue;

class LidMonitorTest : public ::testing::Test {
  protected:
    LidMonitorTest() {
        monitor.onLidClosed = [this] { closings.push_back(queue.now()); };
    }
    // Sets the lid, then lets one poll see it.
    void tickWith(std::optional<bool> closed) {
        lid.closed = closed;
        queue.advance(1s);
    }

    ManualQueue queue;
    FakeLidSource lid;
    LidMonitor monitor{lid, queue};
    std::vector<std::chrono::milliseconds> closings;
};

TEST_F(LidMonitorTest, ClosingSeenAtTheThirdTickIsReportedThereOnce) {
    monitor.start();
    queue.advance(2s);
    lid.closed = true;
    queue.advance(1s);
    EXPECT_EQ(closings, std::vector<std::chrono::milliseconds>{3s});
    queue.advance(5s);  // stays closed: never reported twice
    EXPECT_EQ(closings.size(), 1u);
}

TEST_F(LidMonitorTest, PollsExactlyOncePerSecondOnlyWhileRunning) {
    queue.advance(10s);
    EXPECT_EQ(lid.reads, 0);
    monitor.start();
    EXPECT_EQ(lid.reads, 1);  // the baseline
    queue.advance(3s);
    EXPECT_EQ(lid.reads, 4);
    monitor.stop();
    queue.advance(10s);
    EXPECT_EQ(lid.reads, 4);
    EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(LidMonitorTest, ClosedAtStartIsOnlyReportedAfterBeingSeenOpen) {
    lid.closed = true;
    monitor.start();
    tickWith(true);
    tickWith(true);
    EXPECT_TRUE(closings.empty());
    tickWith(false);
    tickWith(true);
    EXPECT_EQ(closings.size(), 1u);
}

TEST_F(LidMonitorTest, EachSeenClosingIsReported) {
    monitor.start();
    tickWith(true);
    tickWith(false);
    tickWith(true);
    EXPECT_EQ(closings.size(), 2u);
}

TEST_F(LidMonitorTest, SecondStartKeepsOneTimerAndTheFirstBaseline) {
    monitor.start();  // baseline open
    lid.closed = true;
    monitor.start();  // must not re-read: the closing below is still an edge
    EXPECT_EQ(lid.reads, 1);
    queue.advance(1s);
    EXPECT_EQ(closings.size(), 1u);
    EXPECT_EQ(lid.reads, 2);  // one timer, one read per tick
}

TEST_F(LidMonitorTest, StopThenStartWithTheLidClosedReportsNothing) {
    monitor.start();
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
    lid.closed = true;
    monitor.start();
    queue.advance(3s);
    EXPECT_TRUE(closings.empty());
}

TEST_F(LidMonitorTest, UnreadableLidCountsAsOpenAndNeverReports) {
    lid.closed = std::nullopt;
    monitor.start();
    tickWith(std::nullopt);
    tickWith(std::nullopt);
    EXPECT_TRUE(closings.empty());
    // Unreadable between open and closed readings is open: a later closing is an edge.
    tickWith(true);
    EXPECT_EQ(closings.size(), 1u);
}

TEST_F(LidMonitorTest, CallbackMayStopTheMonitor) {
    monitor.onLidClosed = [this] {
        closings.push_back(queue.now());
        monitor.stop();
    };
    monitor.start();
    tickWith(true);
    EXPECT_EQ(closings.size(), 1u);
    EXPECT_FALSE(monitor.isRunning());
    queue.advance(5s);
    EXPECT_EQ(closings.size(), 1u);
}

// Reads answered later, as logind answers over the bus.

TEST_F(LidMonitorTest, APollWaitsForTheReadStillOutAndJudgesTheAnswerWhenItComes) {
    lid.defer = true;
    monitor.start();
    queue.advance(3s);  // the baseline is still out: no further reads pile up
    EXPECT_EQ(lid.reads, 1);
    lid.answerAll();  // open
    queue.advance(1s);
    EXPECT_EQ(lid.reads, 2);
    lid.closed = true;
    EXPECT_TRUE(closings.empty());
    lid.answerAll();
    EXPECT_EQ(closings, std::vector<std::chrono::milliseconds>{4s});
}

TEST_F(LidMonitorTest, AnAnswerToAStoppedRunIsIgnored) {
    lid.defer = true;
    monitor.start();
    lid.answerAll();
    queue.advance(1s);  // a read is out
    monitor.stop();
    lid.closed = true;
    lid.answerAll();
    EXPECT_TRUE(closings.empty());
    // Started again with the lid closed: the old answer did not become the new baseline.
    monitor.start();
    lid.answerAll();
    queue.advance(1s);
    lid.answerAll();
    EXPECT_TRUE(closings.empty());
}

TEST_F(LidMonitorTest, PrimedBeforeArmingAClosingDuringTheRoundTripIsAnEdge) {
    monitor.prime();  // lid open when arming is asked for
    EXPECT_EQ(lid.reads, 1);
    lid.closed = true;  // closed while the helper is being asked
    queue.advance(2s);
    monitor.start();  // the primed baseline stands: not read again
    EXPECT_EQ(lid.reads, 1);
    queue.advance(1s);
    EXPECT_EQ(closings.size(), 1u);
}

TEST_F(LidMonitorTest, WithoutPrimingTheLidAtStartIsTheBaseline) {
    monitor.prime();
    monitor.stop();  // arming ended without starting: the primed baseline is forgotten
    lid.closed = true;
    monitor.start();
    queue.advance(3s);
    EXPECT_TRUE(closings.empty());
}

TEST(LidMonitorLifetime, DestroyedMonitorNoLongerTicks) {
    ManualQueue queue;
    FakeLidSource lid;
    int calls = 0;
    {
        LidMonitor monitor(lid, queue);
        monitor.onLidClosed = [&] { ++calls; };
        monitor.start();
    }
    lid.closed = true;
    queue.advance(3s);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(lid.reads, 1);
}

TEST(LidMonitorLifetime, AnAnswerAfterTheMonitorIsGoneIsIgnored) {
    ManualQueue queue;
    FakeLidSource lid;
    lid.defer = true;
    int calls = 0;
    {
        LidMonitor monitor(lid, queue);
        monitor.onLidClosed = [&] { ++calls; };
        monitor.start();
    }
    lid.answerAll();  // must not touch the destroyed monitor
    EXPECT_EQ(calls, 0);
}

struct DisplayCase {
    const char* what;
    std::optional<std::vector<OnlineDisplay>> displays;
    bool external;
};

class HasExternal : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(HasExternal, CountsEveryDisplayButTheBuiltInPanel) {
    FakeDisplaySource displays;
    displays.displays = GetParam().displays;
    EXPECT_EQ(Displays::hasExternal(displays), GetParam().external) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HasExternal,
    ::testing::Values(
        DisplayCase{"built-in only", std::vector<OnlineDisplay>{{true}}, false},
        DisplayCase{"built-in and external", std::vector<OnlineDisplay>{{true}, {false}}, true},
        DisplayCase{"external first", std::vector<OnlineDisplay>{{false}, {true}}, true},
        DisplayCase{"external only, panel off line", std::vector<OnlineDisplay>{{false}}, true},
        DisplayCase{"two built-in panels", std::vector<OnlineDisplay>{{true}, {true}}, false},
        DisplayCase{"no displays", std::vector<OnlineDisplay>{}, false},
        DisplayCase{"failing query", std::nullopt, false}),
    testing::caseName<DisplayCase>);

}  // namespace
}  // namespace roduvera

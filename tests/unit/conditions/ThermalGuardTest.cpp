/*
 * Checks when the thermal guard reports overheating, with a fake source whose level the tests set
 * and a log that records its lines. Levels 2 and 3 report and level 1 does not; a report is one
 * log line and, if onOverheat is set, one call to it. A report can come from start, from a change
 * or from reevaluate, and a repeated hot level reports again.
 */
#include <gtest/gtest.h>

#include "FakeThermalSource.h"
#include "RecordingLog.h"
#include "ThermalGuard.h"

namespace roduvera {
namespace {

using testing::FakeThermalSource;
using testing::RecordingLog;

class ThermalGuardTest : public ::testing::Test {
  protected:
    ThermalGuardTest() {
        guard.onOverheat = [this] { ++overheats; };
    }
    FakeThermalSource thermal;
    RecordingLog log;
    // Declared after thermal and log because it is built from them; members are destroyed in
    // reverse order, so the guard goes first.
    ThermalGuard guard{thermal, log};
    int overheats = 0;
};

TEST_F(ThermalGuardTest, FairIsNotOverheating) {
    guard.start();
    thermal.change(1);
    EXPECT_EQ(overheats, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ThermalGuardTest, EverySeriousOrCriticalChangeReportsAgain) {
    thermal.level = 1;
    guard.start();
    thermal.change(2);
    thermal.change(3);
    thermal.change(2);
    EXPECT_EQ(overheats, 3);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"[roduvera] thermal 2 -> auto-disarm",
                                                   "[roduvera] thermal 3 -> auto-disarm",
                                                   "[roduvera] thermal 2 -> auto-disarm"}));
}

TEST_F(ThermalGuardTest, CoolingDownToFairIsSilent) {
    thermal.level = 2;
    guard.start();
    // Starting at level 2 has already reported once, so both records are cleared to leave just
    // what the change to 1 does.
    log.lines.clear();
    overheats = 0;
    thermal.change(1);
    EXPECT_EQ(overheats, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ThermalGuardTest, HotStartReportsFromStartItself) {
    thermal.level = 3;
    guard.start();
    EXPECT_EQ(overheats, 1);
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] thermal 3 -> auto-disarm"});
}

TEST_F(ThermalGuardTest, LogsWithoutCallbackAndStopEndsObservation) {
    guard.onOverheat = nullptr;
    guard.start();
    thermal.change(2);
    EXPECT_EQ(log.count("[roduvera] thermal 2 -> auto-disarm"), 1u);
    guard.stop();
    guard.stop();
    EXPECT_EQ(thermal.observers.live(), 0u);
    // With no live observer this change reaches nobody, so the log keeps its single line from
    // level 2.
    thermal.change(3);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(ThermalGuardTest, ReevaluatingReportsAStateThatStaysHot) {
    thermal.level = 2;
    guard.start();
    guard.reevaluate();  // no change since start, and still serious
    // One report came from start and one from reevaluate.
    EXPECT_EQ(overheats, 2);
    EXPECT_EQ(log.count("[roduvera] thermal 2 -> auto-disarm"), 2u);
    thermal.level = 1;
    guard.reevaluate();
    EXPECT_EQ(overheats, 2);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(ThermalGuardLifetime, StopBeforeStartAndDestructionAreHarmless) {
    FakeThermalSource thermal;
    RecordingLog log;
    {
        ThermalGuard guard(thermal, log);
        guard.stop();
        guard.start();
    }
    EXPECT_EQ(thermal.observers.live(), 0u);
    thermal.change(3);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace roduvera

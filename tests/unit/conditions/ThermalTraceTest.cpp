// The machines' timed traces replayed sample by sample through the Linux thermal source and the
// guard, on the manual clock: what keep-awake does over minutes of a build on a desk, in a bag,
// near a critical trip, with a sensor that goes or sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CaseName.h"
#include "ManualQueue.h"
#include "OpenWatch.h"
#include "RecordingLog.h"
#include "SysfsThermalSource.h"
#include "TempTree.h"
#include "ThermalGuard.h"
#include "ThermalTrace.h"

namespace roduvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::seconds;
using testing::ManualQueue;
using testing::OpenWatch;
using testing::RecordingLog;
using testing::TempTree;
using testing::ThermalTrace;

const fs::path kMachines = RODUVERA_MACHINE_FIXTURES;

struct TraceRow {
    const char* what;
    const char* trace;  // under tests/fixtures/machines/traces
    // Keep-awake is not turned off up to this time, and is by offBy. Neither: it stays on.
    std::optional<seconds> offAfter = {};
    std::optional<seconds> offBy = {};
    // From this time on the machine is below serious again: arming is allowed.
    std::optional<seconds> clearBy = {};
    // A folder none of whose files is opened up to untouchedUntil.
    const char* untouched = nullptr;
    std::optional<seconds> untouchedUntil = {};
};

class Replay : public ::testing::TestWithParam<TraceRow> {};

TEST_P(Replay, KeepAwakeDoesWhatTheMachineNeeds) {
    const TraceRow& row = GetParam();
    const ThermalTrace trace = ThermalTrace::load(kMachines / "traces" / row.trace);
    TempTree tree;
    fs::copy(kMachines / trace.from / "sys", tree.root(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    trace.apply(tree.root(), 0);

    ManualQueue queue;
    RecordingLog log;
    SysfsThermalSource source(tree.str(), queue, log, trace.every);
    ThermalGuard guard(source, log);
    std::vector<seconds> overheats;
    guard.onOverheat = [&] {
        overheats.push_back(std::chrono::duration_cast<seconds>(queue.now()));
    };
    std::optional<OpenWatch> watch;
    if (row.untouched) {
        watch.emplace(tree.root() / row.untouched);
    }

    std::string levels;  // one digit a sample, for the failure message
    int highest = 0;
    for (int sample = 0; sample <= trace.lastSample(); ++sample) {
        const seconds now = trace.every * sample;
        if (sample == 0) {
            guard.start();
        } else {
            trace.apply(tree.root(), sample);
            queue.advance(trace.every);
        }
        const int level = source.state();
        levels += std::to_string(level);
        highest = std::max(highest, level);
        if (watch && now <= *row.untouchedUntil) {
            EXPECT_EQ(watch->opened(), std::vector<std::string>{}) << "at " << now.count() << " s";
        }
        if (row.clearBy && now >= *row.clearBy) {
            EXPECT_LT(level, 2) << "at " << now.count() << " s";
            if (now == *row.clearBy) {
                const std::size_t before = overheats.size();
                guard.reevaluate();  // what arming does once it has finished
                EXPECT_EQ(overheats.size(), before)
                    << "arming is refused again at " << now.count() << " s";
            }
        }
    }
    SCOPED_TRACE("levels, one a sample: " + levels);
    RecordProperty("levels", levels);  // in the test report (--gtest_output)
    if (!row.offBy) {
        EXPECT_EQ(overheats, std::vector<seconds>{}) << "keep-awake stays on";
        EXPECT_LE(highest, 1);
        return;
    }
    ASSERT_FALSE(overheats.empty()) << "keep-awake never turned off";
    EXPECT_LE(overheats.front(), *row.offBy);
    if (row.offAfter) {
        EXPECT_GT(overheats.front(), *row.offAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traces, Replay,
    ::testing::Values(
        TraceRow{.what = "intel laptop building on a desk for ten minutes stays on",
                 .trace = "intel-laptop-build-on-desk.trace"},
        // The case passes 70 °C at 195 s.
        TraceRow{.what = "intel laptop in a bag turns off within 90 s of its case passing 70 C",
                 .trace = "intel-laptop-in-a-bag.trace",
                 .offAfter = 190s,
                 .offBy = 285s},
        TraceRow{.what = "amd laptop building on a desk for ten minutes stays on",
                 .trace = "amd-laptop-build-on-desk.trace"},
        // The case passes 70 °C at 150 s.
        TraceRow{.what = "amd laptop in a bag turns off within 90 s of its case passing 70 C",
                 .trace = "amd-laptop-in-a-bag.trace",
                 .offAfter = 145s,
                 .offBy = 240s},
        // The zone reaches 85.4 °C at 55 s, and never its 90 °C trip.
        TraceRow{.what = "a critical-only zone turns off before its trip",
                 .trace = "critical-only-zone.trace",
                 .offBy = 60s},
        TraceRow{.what = "pre-zen k10temp at 72 C stays on",
                 .trace = "amd-prezen-desktop-build.trace"},
        // Pinned from the first sample; nothing of the case can tell.
        TraceRow{.what = "a processor throttling for a minute with no sensor of the case turns off",
                 .trace = "arm-laptop-throttling.trace",
                 .offAfter = 50s,
                 .offBy = 60s},
        // The drive takes the GPU's number at 30 s.
        TraceRow{.what = "a reused hwmon number counts with its new chip's limits",
                 .trace = "hybrid-laptop-hwmon-reused.trace",
                 .offAfter = 25s,
                 .offBy = 30s},
        // The GPU goes at 30 s: gone, it no longer counts at once.
        TraceRow{.what = "a hot gpu that vanishes lets arming in again at once",
                 .trace = "hybrid-laptop-dgpu-vanishes.trace",
                 .offBy = 0s,
                 .clearBy = 30s},
        // It stops answering at 20 s, 5 s after its last read.
        TraceRow{.what = "a hot gpu that stops answering lets arming in again within 30 s",
                 .trace = "hybrid-laptop-dgpu-stops-answering.trace",
                 .offBy = 0s,
                 .clearBy = 50s},
        // It wakes at 600 s.
        TraceRow{.what = "a suspended dgpu is never read until it wakes",
                 .trace = "hybrid-laptop-dgpu-asleep.trace",
                 .offAfter = 595s,
                 .offBy = 600s,
                 .untouched = "devices/pci0000:00/0000:00:01.1/0000:01:00.0/hwmon/hwmon4",
                 .untouchedUntil = 595s}),
    testing::caseName<TraceRow>);

}  // namespace
}  // namespace roduvera

// The power and display outcomes the machine fixtures require, each tree loaded as it is into
// a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CaseName.h"
#include "DrmDisplaySource.h"
#include "LidMonitor.h"
#include "PowerPolicy.h"
#include "SysfsPowerSource.h"
#include "TempTree.h"

namespace roduvera {
namespace {

using testing::SysfsPowerSource;
using testing::TempTree;

// A copy of one fixture's sys/ tree; the fixture itself is never written.
class FixtureRoot {
  public:
    // A recursive copy of a folder onto an existing one merges its contents, so
    // sys/class/power_supply of the fixture ends up as class/power_supply directly under the
    // temporary root.
    explicit FixtureRoot(const std::string& fixture) {
        const auto from = std::filesystem::path(RODUVERA_MACHINE_FIXTURES) / fixture / "sys";
        // A fixture may come without a sys/ folder. The root then stays empty, where copying from
        // a missing path would throw.
        if (std::filesystem::exists(from)) {
            std::filesystem::copy(from, tree_.root(), std::filesystem::copy_options::recursive);
        }
    }
    std::string str() const { return tree_.str(); }
    const TempTree& tree() const { return tree_; }

  private:
    TempTree tree_;
};

// The outcome wanted for one fixture. A percent of -1 means no charge is known, as for the empty
// battery bay and the desktop.
struct PowerRow {
    const char* what;  // the fixture
    bool onAC;
    int percent;
};

class PowerFixture : public ::testing::TestWithParam<PowerRow> {};

TEST_P(PowerFixture, GivesTheRequiredPowerState) {
    const PowerRow& row = GetParam();
    FixtureRoot root(row.what);
    if (!std::filesystem::exists(root.tree().root() / "class" / "power_supply")) {
        // A desktop lists nothing under power_supply.
        root.tree().mkdir("class/power_supply");
    }
    // The source gets only the path of the root, so the root is declared first and outlives it.
    SysfsPowerSource source(root.str());
    const PowerState state = readPowerState(source);
    EXPECT_EQ(state.isOnAC, row.onAC) << row.what;
    EXPECT_EQ(state.percent, row.percent) << row.what;
}

// Each row pins one figure for the whole machine: the laptop with two batteries must give 54, not
// one value per battery.
INSTANTIATE_TEST_SUITE_P(Machines, PowerFixture,
                         ::testing::Values(PowerRow{"power/dual-battery-laptop/on-battery", false,
                                                    54},
                                           PowerRow{"power/usb-c-laptop/charging", true, 60},
                                           PowerRow{"power/peripheral-batteries/on-ac", true, 80},
                                           PowerRow{"power/empty-battery-bay/on-ac", true, -1},
                                           PowerRow{"power/desktop/no-supplies", true, -1}),
                         testing::caseName<PowerRow>);

struct DisplayRow {
    const char* what;
    bool external;
};

class DisplayFixture : public ::testing::TestWithParam<DisplayRow> {};

TEST_P(DisplayFixture, FindsTheExternalDisplays) {
    FixtureRoot root(GetParam().what);
    DrmDisplaySource source(root.str());
    // Ends the row when the displays could not be listed, so that a false from hasExternal below
    // comes from a list that was read and not from a failed read.
    ASSERT_TRUE(source.onlineDisplays().has_value()) << GetParam().what;
    EXPECT_EQ(Displays::hasExternal(source), GetParam().external) << GetParam().what;
}

// The same laptop appears with the panel alone and docked, and the hybrid one with and without
// HDMI, so the answer has to follow from what is connected and not from the kind of machine.
INSTANTIATE_TEST_SUITE_P(Machines, DisplayFixture,
                         ::testing::Values(DisplayRow{"displays/laptop/panel-only", false},
                                           DisplayRow{"displays/laptop/docked", true},
                                           DisplayRow{"displays/hybrid-laptop/hdmi-on-second-gpu",
                                                      true},
                                           DisplayRow{"displays/hybrid-laptop/panel-only", false},
                                           DisplayRow{"displays/arm-laptop/panel-only", false},
                                           DisplayRow{"displays/usb-dock/displaylink", true},
                                           DisplayRow{"displays/virtual-machine/console", false}),
                         testing::caseName<DisplayRow>);

}  // namespace
}  // namespace roduvera

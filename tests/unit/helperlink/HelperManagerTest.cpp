#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeServiceManager.h"
#include "HelperManager.h"
#include "LoginItemsRegistration.h"
#include "RecordingLog.h"

namespace roduvera {
namespace {

using testing::FakeServiceManager;
using testing::RecordingLog;
using State = HelperManager::State;

const ServiceError kDenied{"Access denied", 5,
                           "org.freedesktop.DBus.Error.AccessDenied: Access denied"};
const ServiceError kNoUnit{"Unit it.ruvev.roduvera.helper.service not loaded.", 1,
                           "org.freedesktop.systemd1.NoSuchUnit: Unit "
                           "it.ruvev.roduvera.helper.service not loaded."};

class HelperManagerTest : public ::testing::Test {
  protected:
    // Not registered until a test says otherwise.
    HelperManagerTest() { services.rawStatus = 0; }

    FakeServiceManager services;
    RecordingLog log;
    int loginItemsShown = 0;
    HelperManager manager{services, log, [this] { ++loginItemsShown; }};
};

TEST(HelperManagerMapping, RawStatusToState) {
    const std::vector<std::pair<long, State>> table{
        {0, State::notRegistered}, {1, State::enabled}, {2, State::requiresApproval},
        {3, State::notFound},      {4, State::unknown}, {-1, State::unknown},
        {1000, State::unknown},
    };
    for (const auto& [raw, state] : table) {
        EXPECT_EQ(HelperManager::stateFor(raw), state) << raw;
    }
}

TEST_F(HelperManagerTest, StateAsksTheSystemEveryTime) {
    services.rawStatus = 3;
    EXPECT_EQ(manager.state(), State::notFound);
    services.rawStatus = 1;
    EXPECT_EQ(manager.state(), State::enabled);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"status", "status"}));
}

struct EnsureCase {
    const char* name;
    long before;
    long afterRegister;
    std::optional<ServiceError> registerError;
    State result;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

void PrintTo(const EnsureCase& c, std::ostream* os) {
    *os << c.name;
}

class HelperManagerEnsure : public HelperManagerTest,
                            public ::testing::WithParamInterface<EnsureCase> {};

TEST_P(HelperManagerEnsure, RegistersOnlyWhenNeeded) {
    const EnsureCase& c = GetParam();
    services.rawStatus = c.before;
    services.statusAfterRegister = c.afterRegister;
    services.registerError = c.registerError;
    EXPECT_EQ(manager.ensureRegistered(), c.result);
    EXPECT_EQ(services.calls, c.calls);
    EXPECT_EQ(log.lines, c.lines);
}

const std::vector<std::string> kRegisterAndLog{"status", "register", "status", "status"};
const std::vector<std::string> kRegisterFailed{"status", "register", "status"};

INSTANTIATE_TEST_SUITE_P(
    Table, HelperManagerEnsure,
    ::testing::Values(
        EnsureCase{"Enabled", 1, 1, std::nullopt, State::enabled, {"status"}, {}},
        EnsureCase{
            "WaitingForApproval", 2, 1, std::nullopt, State::requiresApproval, {"status"}, {}},
        EnsureCase{"RegisteredButAwaitingApproval",
                   0,
                   2,
                   std::nullopt,
                   State::requiresApproval,
                   kRegisterAndLog,
                   {"[roduvera] helper registered, status=2"}},
        EnsureCase{"NotFoundThenRegistered",
                   3,
                   1,
                   std::nullopt,
                   State::enabled,
                   kRegisterAndLog,
                   {"[roduvera] helper registered, status=1"}},
        EnsureCase{"RegisteredButStillMissing",
                   3,
                   3,
                   std::nullopt,
                   State::notFound,
                   kRegisterAndLog,
                   {"[roduvera] helper registered, status=3"}},
        EnsureCase{"UnknownStatusIsRegistered",
                   7,
                   1,
                   std::nullopt,
                   State::enabled,
                   kRegisterAndLog,
                   {"[roduvera] helper registered, status=1"}},
        EnsureCase{"RegisterFails",
                   0,
                   1,
                   kDenied,
                   State::notRegistered,
                   kRegisterFailed,
                   {"[roduvera] helper register failed: Access denied code=5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperManagerTest, EnsureRegisteredLogsTheStatusReadAfterRegistering) {
    // The status moves on between the queries: the line carries the one read right after
    // registering, the result the one read last.
    FakeServiceManager drifting;
    drifting.upcomingStatuses = {0, 2, 1};
    HelperManager m(drifting, log, nullptr);
    EXPECT_EQ(m.ensureRegistered(), State::enabled);
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] helper registered, status=2"});
    EXPECT_TRUE(drifting.upcomingStatuses.empty()) << "each of the three statuses was read";
}

TEST_F(HelperManagerTest, ReloadRegistersEvenWhenUnregisterFails) {
    services.rawStatus = 0;
    services.unregisterError = kNoUnit;
    EXPECT_EQ(manager.reload(), State::enabled);
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"unregister", "register", "status", "status"}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[roduvera] reload: unregister failed: Unit "
                             "it.ruvev.roduvera.helper.service not loaded.",
                             "[roduvera] reload: re-registered, status=1",
                         }));
}

TEST_F(HelperManagerTest, ReloadOfAnEnabledHelperUnregistersAndRegistersAgain) {
    services.rawStatus = 1;
    EXPECT_EQ(manager.reload(), State::enabled);
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"unregister", "register", "status", "status"}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] reload: re-registered, status=1"});
}

TEST_F(HelperManagerTest, ReloadWhoseRegisterFailsReportsTheStateLeft) {
    services.rawStatus = 1;
    services.registerError = kDenied;
    EXPECT_EQ(manager.reload(), State::notRegistered);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[roduvera] reload: register failed: Access denied code=5"});
}

TEST_F(HelperManagerTest, ReloadWithBothStepsFailingLogsBoth) {
    services.rawStatus = 3;
    services.unregisterError = kNoUnit;
    services.registerError = kDenied;
    EXPECT_EQ(manager.reload(), State::notFound);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[roduvera] reload: unregister failed: Unit "
                             "it.ruvev.roduvera.helper.service not loaded.",
                             "[roduvera] reload: register failed: Access denied code=5",
                         }));
}

TEST_F(HelperManagerTest, UnregisterReportsSuccessQuietly) {
    services.rawStatus = 1;
    EXPECT_TRUE(manager.unregister());
    EXPECT_EQ(services.rawStatus, 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(HelperManagerTest, UnregisterFailureLogsTheFullDescriptionOnce) {
    services.unregisterError = kDenied;
    EXPECT_FALSE(manager.unregister());
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[roduvera] helper unregister failed: "
                                       "org.freedesktop.DBus.Error.AccessDenied: Access denied"});
    EXPECT_EQ(services.calls, std::vector<std::string>{"unregister"});
}

TEST_F(HelperManagerTest, OpenLoginItemsOnlyOpensTheWindow) {
    manager.openLoginItems();
    EXPECT_EQ(loginItemsShown, 1);
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(log.lines.empty());
    HelperManager withoutWindow(services, log, nullptr);
    withoutWindow.openLoginItems();
}

TEST_F(HelperManagerTest, LoginItemsSwitchFollowsTheRegistration) {
    LoginItemsRegistration registration(manager);
    for (long raw : {0L, 2L, 3L, 9L}) {
        services.rawStatus = raw;
        EXPECT_FALSE(registration.isOn()) << raw;
    }
    services.rawStatus = 0;
    registration.setOn(true);
    EXPECT_TRUE(registration.isOn());
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] helper registered, status=1"});

    registration.setOn(false);
    EXPECT_FALSE(registration.isOn());
    EXPECT_EQ(services.calls.back(), "status");
    EXPECT_EQ(services.calls[services.calls.size() - 2], "unregister");
}

}  // namespace
}  // namespace roduvera

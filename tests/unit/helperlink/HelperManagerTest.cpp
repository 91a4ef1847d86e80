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
    HelperManagerTest() { services.currentStatus = State::notRegistered; }

    FakeServiceManager services;
    RecordingLog log;
    HelperManager manager{services, log};
};

// Log lines show a status as the service manager's numeric code.
TEST(HelperManagerMapping, LogLinesCarryTheStatusCode) {
    const std::vector<std::pair<State, std::string>> table{
        {State::notRegistered, "0"}, {State::enabled, "1"},  {State::requiresApproval, "2"},
        {State::notFound, "3"},      {State::unknown, "-1"},
    };
    for (const auto& [after, code] : table) {
        FakeServiceManager services;
        services.currentStatus = State::notRegistered;
        services.statusAfterRegister = after;
        RecordingLog log;
        HelperManager manager(services, log);
        EXPECT_EQ(manager.ensureRegistered(), after) << code;
        EXPECT_EQ(manager.reload(), after) << code;
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "[roduvera] helper registered, status=" + code,
                                 "[roduvera] reload: re-registered, status=" + code,
                             }));
    }
}

TEST_F(HelperManagerTest, StateAsksTheSystemEveryTime) {
    services.currentStatus = State::notFound;
    EXPECT_EQ(manager.state(), State::notFound);
    services.currentStatus = State::enabled;
    EXPECT_EQ(manager.state(), State::enabled);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"status", "status"}));
}

struct EnsureCase {
    const char* name;
    State before;
    State afterRegister;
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
    services.currentStatus = c.before;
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
    ::testing::Values(EnsureCase{"Enabled",
                                 State::enabled,
                                 State::enabled,
                                 std::nullopt,
                                 State::enabled,
                                 {"status"},
                                 {}},
                      EnsureCase{"WaitingForApproval",
                                 State::requiresApproval,
                                 State::enabled,
                                 std::nullopt,
                                 State::requiresApproval,
                                 {"status"},
                                 {}},
                      EnsureCase{"RegisteredButAwaitingApproval",
                                 State::notRegistered,
                                 State::requiresApproval,
                                 std::nullopt,
                                 State::requiresApproval,
                                 kRegisterAndLog,
                                 {"[roduvera] helper registered, status=2"}},
                      EnsureCase{"NotFoundThenRegistered",
                                 State::notFound,
                                 State::enabled,
                                 std::nullopt,
                                 State::enabled,
                                 kRegisterAndLog,
                                 {"[roduvera] helper registered, status=1"}},
                      EnsureCase{"RegisteredButStillMissing",
                                 State::notFound,
                                 State::notFound,
                                 std::nullopt,
                                 State::notFound,
                                 kRegisterAndLog,
                                 {"[roduvera] helper registered, status=3"}},
                      EnsureCase{"UnknownStatusIsRegistered",
                                 State::unknown,
                                 State::enabled,
                                 std::nullopt,
                                 State::enabled,
                                 kRegisterAndLog,
                                 {"[roduvera] helper registered, status=1"}},
                      EnsureCase{"RegisterFails",
                                 State::notRegistered,
                                 State::enabled,
                                 kDenied,
                                 State::notRegistered,
                                 kRegisterFailed,
                                 {"[roduvera] helper register failed: Access denied code=5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperManagerTest, EnsureRegisteredLogsTheStatusReadAfterRegistering) {
    // The status moves on between the queries: the line carries the one read right after
    // registering, the result the one read last.
    FakeServiceManager drifting;
    drifting.upcomingStatuses = {State::notRegistered, State::requiresApproval, State::enabled};
    HelperManager m(drifting, log);
    EXPECT_EQ(m.ensureRegistered(), State::enabled);
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] helper registered, status=2"});
    EXPECT_TRUE(drifting.upcomingStatuses.empty()) << "each of the three statuses was read";
}

TEST_F(HelperManagerTest, ReloadRegistersEvenWhenUnregisterFails) {
    services.currentStatus = State::notRegistered;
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
    services.currentStatus = State::enabled;
    EXPECT_EQ(manager.reload(), State::enabled);
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"unregister", "register", "status", "status"}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] reload: re-registered, status=1"});
}

TEST_F(HelperManagerTest, ReloadWhoseRegisterFailsReportsTheStateLeft) {
    services.currentStatus = State::enabled;
    services.registerError = kDenied;
    EXPECT_EQ(manager.reload(), State::notRegistered);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[roduvera] reload: register failed: Access denied code=5"});
}

TEST_F(HelperManagerTest, ReloadWithBothStepsFailingLogsBoth) {
    services.currentStatus = State::notFound;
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
    services.currentStatus = State::enabled;
    EXPECT_TRUE(manager.unregister());
    EXPECT_EQ(services.currentStatus, State::notRegistered);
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

TEST_F(HelperManagerTest, LoginItemsSwitchFollowsTheRegistration) {
    LoginItemsRegistration registration(manager);
    for (State off :
         {State::notRegistered, State::requiresApproval, State::notFound, State::unknown}) {
        services.currentStatus = off;
        EXPECT_FALSE(registration.isOn()) << statusCode(off);
    }
    services.currentStatus = State::notRegistered;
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

/*
 * Exercises HelperManager, and LoginItemsRegistration on top of it, against a fake service
 * manager, with a recorded log and a queue the tests run by hand. A test sets the status and
 * errors the fake will give, starts an operation, runs the queue, then compares the answer with
 * the fake's list of calls and the logged lines. Since the manager's state moves only as the queue
 * runs, a test can look at it between a request and its answer. Where calls are held at the fake,
 * each has to be released and the queue run again before the next step shows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeServiceManager.h"
#include "HelperManager.h"
#include "LoginItemsRegistration.h"
#include "ManualQueue.h"
#include "RecordingLog.h"

namespace roduvera {
namespace {

using testing::FakeServiceManager;
using testing::ManualQueue;
using testing::RecordingLog;
using State = HelperManager::State;

// Each operation, run to its answer on the manual queue; none when no answer came.
std::optional<State> ensure(HelperManager& m, ManualQueue& q,
                            Interaction interaction = Interaction::none) {
    std::optional<State> result;
    m.ensureRegistered(interaction, [&result](State s) { result = s; });
    q.runReady();
    return result;
}
std::optional<State> reload(HelperManager& m, ManualQueue& q) {
    std::optional<State> result;
    m.reload([&result](State s) { result = s; });
    q.runReady();
    return result;
}
std::optional<bool> unregister(HelperManager& m, ManualQueue& q) {
    std::optional<bool> result;
    m.unregister([&result](bool removed) { result = removed; });
    q.runReady();
    return result;
}
std::optional<State> refresh(HelperManager& m, ManualQueue& q) {
    std::optional<State> result;
    m.refresh([&result](State s) { result = s; });
    q.runReady();
    return result;
}

// The three fields are the short message, the numeric code and the full description. A failed
// register logs the first two, as in "Access denied code=5", while a failed plain unregister logs
// the third, so the log shows which text was used.
const ServiceError kDenied{"Access denied", 5,
                           "org.freedesktop.DBus.Error.AccessDenied: Access denied"};
const ServiceError kNoUnit{"Unit it.ruvev.roduvera.helper.service not loaded.", 1,
                           "org.freedesktop.systemd1.NoSuchUnit: Unit "
                           "it.ruvev.roduvera.helper.service not loaded."};

// Members are declared in the order they need each other: the fake takes the queue, and the
// manager takes the fake and the log. Destruction runs in reverse, so the manager goes first.
// GoogleTest builds a new fixture for each test, so no calls, log lines or cached state carry
// over.
class HelperManagerTest : public ::testing::Test {
  protected:
    // Not registered until a test says otherwise.
    HelperManagerTest() { services.currentStatus = State::notRegistered; }

    std::optional<State> ensure(Interaction interaction = Interaction::none) {
        return roduvera::ensure(manager, queue, interaction);
    }
    std::optional<State> reload() { return roduvera::reload(manager, queue); }
    std::optional<bool> unregister() { return roduvera::unregister(manager, queue); }
    std::optional<State> refresh() { return roduvera::refresh(manager, queue); }

    ManualQueue queue;
    FakeServiceManager services{queue};
    RecordingLog log;
    HelperManager manager{services, log};
};

// Log lines show a status as the service manager's numeric code.
TEST(HelperManagerMapping, LogLinesCarryTheStatusCode) {
    const std::vector<std::pair<State, std::string>> table{
        {State::notRegistered, "0"}, {State::enabled, "1"},  {State::requiresApproval, "2"},
        {State::notFound, "3"},      {State::unknown, "-1"},
    };
    // Fresh objects for each row keep the log to that row's two lines. Starting at notRegistered
    // makes ensure register, after which the fake takes the status under test; the reload
    // unregisters and registers again and so ends at the same status. For requiresApproval both
    // lines end in status=2.
    for (const auto& [after, code] : table) {
        ManualQueue queue;
        FakeServiceManager services(queue);
        services.currentStatus = State::notRegistered;
        services.statusAfterRegister = after;
        RecordingLog log;
        HelperManager manager(services, log);
        EXPECT_EQ(ensure(manager, queue), after) << code;
        EXPECT_EQ(reload(manager, queue), after) << code;
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "[roduvera] helper registered, status=" + code,
                                 "[roduvera] reload: re-registered, status=" + code,
                             }));
    }
}

// state() is what the system said last: nothing is asked for it, and a refresh asks afresh.
TEST_F(HelperManagerTest, StateIsTheLastAnswerAndARefreshAsksTheSystemAgain) {
    EXPECT_EQ(manager.state(), State::unknown) << "before the system's first answer";
    services.currentStatus = State::notFound;
    EXPECT_EQ(refresh(), State::notFound);
    EXPECT_EQ(manager.state(), State::notFound);
    services.currentStatus = State::enabled;
    EXPECT_EQ(manager.state(), State::notFound);
    EXPECT_EQ(refresh(), State::enabled);
    EXPECT_EQ(manager.state(), State::enabled);
    // The two refreshes account for both queries; the four state() reads added none.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"status", "status"}));
}

// One row of the ensure table. The status found first decides whether register is called;
// afterRegister matters only when that call is made and succeeds, so WaitingForApproval and
// RegisterFails set it to enabled and still expect another result.
struct EnsureCase {
    const char* name;
    State before;
    State afterRegister;
    std::optional<ServiceError> registerError;
    State result;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failing case would be shown as raw bytes.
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
    EXPECT_EQ(ensure(), c.result);
    EXPECT_EQ(manager.state(), c.result);
    EXPECT_EQ(services.calls, c.calls);
    EXPECT_EQ(log.lines, c.lines);
}

// The first status decides whether to register, the second is read for the log line and the third
// gives the result.
const std::vector<std::string> kRegisterAndLog{"status", "register", "status", "status"};
// A failed register has no status to log, so a single query follows it, and that one gives the
// result.
const std::vector<std::string> kRegisterFailed{"status", "register", "status"};

// Enabled and requiresApproval end after one query, with no register and no log line;
// notRegistered, notFound and unknown go on to register. A successful register does not imply
// enabled: RegisteredButAwaitingApproval answers requiresApproval and RegisteredButStillMissing
// answers notFound, each with its code in the log. In RegisterFails the status stays at
// notRegistered.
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
    FakeServiceManager drifting(queue);
    // The first value makes ensure register, the second goes into the log line as 2 and the third
    // is the answer. If one query served both the log and the result, enabled would be left in the
    // list and the answer would be requiresApproval.
    drifting.upcomingStatuses = {State::notRegistered, State::requiresApproval, State::enabled};
    HelperManager m(drifting, log);
    EXPECT_EQ(roduvera::ensure(m, queue), State::enabled);
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] helper registered, status=2"});
    EXPECT_TRUE(drifting.upcomingStatuses.empty()) << "each of the three statuses was read";
}

// A failed unregister is logged and does not stop the reload, so a reload also registers a helper
// that was not there before. Enabled is the fake's default status after registering, which this
// test leaves alone.
TEST_F(HelperManagerTest, ReloadRegistersEvenWhenUnregisterFails) {
    services.currentStatus = State::notRegistered;
    services.unregisterError = kNoUnit;
    EXPECT_EQ(reload(), State::enabled);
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
    EXPECT_EQ(reload(), State::enabled);
    // No status query comes first: a reload does not look at the current state before it
    // unregisters. Of the two queries at the end, one is for the log line and one for the answer,
    // as after a successful ensure.
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"unregister", "register", "status", "status"}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] reload: re-registered, status=1"});
}

TEST_F(HelperManagerTest, ReloadWhoseRegisterFailsReportsTheStateLeft) {
    services.currentStatus = State::enabled;
    services.registerError = kDenied;
    // The unregister has already gone through when the register is refused, so a helper that was
    // enabled is left not registered; the reload does not restore the earlier registration.
    EXPECT_EQ(reload(), State::notRegistered);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[roduvera] reload: register failed: Access denied code=5"});
}

TEST_F(HelperManagerTest, ReloadWithBothStepsFailingLogsBoth) {
    services.currentStatus = State::notFound;
    services.unregisterError = kNoUnit;
    services.registerError = kDenied;
    EXPECT_EQ(reload(), State::notFound);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[roduvera] reload: unregister failed: Unit "
                             "it.ruvev.roduvera.helper.service not loaded.",
                             "[roduvera] reload: register failed: Access denied code=5",
                         }));
}

TEST_F(HelperManagerTest, UnregisterReportsSuccessQuietly) {
    services.currentStatus = State::enabled;
    EXPECT_EQ(unregister(), true);
    EXPECT_EQ(services.currentStatus, State::notRegistered);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(manager.state(), State::notRegistered) << "read again afterwards";
}

TEST_F(HelperManagerTest, UnregisterFailureLogsTheFullDescriptionOnce) {
    services.unregisterError = kDenied;
    EXPECT_EQ(unregister(), false);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[roduvera] helper unregister failed: "
                                       "org.freedesktop.DBus.Error.AccessDenied: Access denied"});
    // The state is read again after it, so what the menu shows stays what the system says.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"unregister", "status"}));
}

// The switch is on only for enabled; waiting for approval counts as off, although ensure treats
// that state as needing no further registration.
TEST_F(HelperManagerTest, LoginItemsSwitchFollowsTheRegistration) {
    LoginItemsRegistration registration(manager);
    int answers = 0;
    const auto answered = [&answers] { ++answers; };
    // Each pass puts a status straight into the fake and asks for a refresh, which gives four of
    // the six answers counted at the end; the two setOn calls give the others.
    for (State off :
         {State::notRegistered, State::requiresApproval, State::notFound, State::unknown}) {
        services.currentStatus = off;
        registration.refresh(answered);
        queue.runReady();
        EXPECT_FALSE(registration.isOn()) << statusCode(off);
    }
    services.currentStatus = State::notRegistered;
    registration.setOn(true, answered);
    EXPECT_FALSE(registration.isOn()) << "nothing changes before the system answers";
    queue.runReady();
    EXPECT_TRUE(registration.isOn());
    EXPECT_EQ(log.lines, std::vector<std::string>{"[roduvera] helper registered, status=1"});

    registration.setOn(false, answered);
    queue.runReady();
    EXPECT_FALSE(registration.isOn());
    EXPECT_EQ(services.calls.back(), "status");
    EXPECT_EQ(services.calls[services.calls.size() - 2], "unregister");
    EXPECT_EQ(answers, 6);
}

// Steps the user takes may have the desktop ask for an administrator's password; steps the
// application takes by itself never do.
TEST_F(HelperManagerTest, OnlyUserStepsAllowInteraction) {
    using Call = std::pair<std::string, Interaction>;
    LoginItemsRegistration registration(manager);
    // The fake records register and unregister with their interaction, and status queries do not
    // appear. The ensure adds the first entry and the reload the next two, all with none.
    ensure(Interaction::none);
    reload();
    // The reload has left the helper enabled, and switching on an enabled helper would stop after
    // the status query. Resetting the status makes setOn(true) reach register, which is the fourth
    // entry.
    services.currentStatus = State::notRegistered;
    registration.setOn(true, [] {});
    queue.runReady();
    registration.setOn(false, [] {});
    queue.runReady();
    // The switch has already unregistered the helper, yet the manager sends the call all the same,
    // so this adds the sixth entry.
    unregister();
    EXPECT_EQ(services.interactions, (std::vector<Call>{
                                         {"register", Interaction::none},
                                         {"unregister", Interaction::none},
                                         {"register", Interaction::none},
                                         {"register", Interaction::allowed},
                                         {"unregister", Interaction::allowed},
                                         {"unregister", Interaction::allowed},
                                     }));
}

// Registration calls never overlap at the system: a call waits until the one before it has
// been answered, whoever made it, and the answers come in the order of the calls.
TEST_F(HelperManagerTest, CallsRunOneAtATimeInTheOrderMade) {
    services.currentStatus = State::enabled;
    // While this is set, register and unregister stay unanswered until releaseOne; status queries
    // are still answered as the queue runs.
    services.holdCalls = true;
    std::vector<std::string> answers;
    manager.reload([&answers](State) { answers.push_back("reload"); });
    manager.unregister([&answers](bool) { answers.push_back("unregister"); });
    manager.refresh([&answers](State) { answers.push_back("refresh"); });
    queue.runReady();
    EXPECT_EQ(services.calls, std::vector<std::string>{"unregister"}) << "the reload's first step";

    services.releaseOne();
    queue.runReady();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"unregister", "register"}));
    // Answering the register lets the reload make its two queries without a further release,
    // finish, and hand over to the waiting unregister, all in one run of the queue.
    services.releaseOne();
    queue.runReady();
    // The reload has ended; only then does the uninstall's unregister go out.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"unregister", "register", "status",
                                                        "status", "unregister"}));
    EXPECT_EQ(answers, std::vector<std::string>{"reload"});
    services.releaseOne();
    queue.runReady();
    EXPECT_EQ(answers, (std::vector<std::string>{"reload", "unregister", "refresh"}));
    EXPECT_EQ(manager.state(), State::notRegistered);
    EXPECT_EQ(services.outstanding(), 0);
}

TEST_F(HelperManagerTest, RefreshesAskedWhileOneWaitsShareItsAnswer) {
    services.holdCalls = true;
    manager.reload();
    int answers = 0;
    for (int i = 0; i < 3; ++i) {
        manager.refresh([&answers](State) { ++answers; });
    }
    services.releaseOne();
    queue.runReady();
    services.releaseOne();
    queue.runReady();
    EXPECT_EQ(answers, 3);
    // Two of the queries belong to the reload, and the fifth call serves all three refreshes; with
    // a query for each there would be seven calls.
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"unregister", "register", "status", "status", "status"}));
}

TEST_F(HelperManagerTest, ObserversHearOfEveryChangeAndOnlyOfChanges) {
    int changes = 0;
    std::unique_ptr<Subscription> observation = manager.observe([&changes] { ++changes; });
    services.currentStatus = State::enabled;
    refresh();
    refresh();
    // The first refresh moves the state from unknown to enabled and counts once; the second finds
    // enabled again and stays silent.
    EXPECT_EQ(changes, 1);
    services.currentStatus = State::notRegistered;
    refresh();
    EXPECT_EQ(changes, 2);
    observation.reset();
    services.currentStatus = State::enabled;
    refresh();
    EXPECT_EQ(changes, 2);
}

// A change made elsewhere (systemctl mask) is read as soon as systemd announces it.
TEST_F(HelperManagerTest, AChangeTheSystemAnnouncesIsReadAtOnce) {
    services.currentStatus = State::enabled;
    refresh();
    int changes = 0;
    std::unique_ptr<Subscription> observation = manager.observe([&changes] { ++changes; });
    services.currentStatus = State::notRegistered;
    // The fake's status has changed, but the manager learns of it only through a new query, and
    // the announcement that sets one off comes next.
    EXPECT_EQ(manager.state(), State::enabled);
    services.announceChange();
    queue.runReady();
    EXPECT_EQ(manager.state(), State::notRegistered);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"status", "status"}));
}

TEST_F(HelperManagerTest, AnswersAfterTheManagerIsGoneReachNobody) {
    int answers = 0;
    {
        // The inner block ends this manager's life before the queue has run. Its ensure has sent a
        // status query by then, while the refresh waits behind it and never goes out. The
        // callbacks count in a variable outside the block, so a late call would be seen there.
        HelperManager gone(services, log);
        gone.ensureRegistered(Interaction::none, [&answers](State) { ++answers; });
        gone.refresh([&answers](State) { ++answers; });
    }
    services.announceChange();
    queue.runReady();
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(services.calls, std::vector<std::string>{"status"})
        << "only the question asked before it went";
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace roduvera

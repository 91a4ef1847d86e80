// The connection guard: identity before anything runs, strict order per connection,
// independent connections each with a sleep-command runner of its own, the dead man's switch
// when a sender leaves, and what the log says of each at which priority.
#include <gtest/gtest.h>

#include "HelperDelegate.h"
#include "HelperFakes.h"
#include "RecordingLog.h"

namespace roduvera::helper {
namespace {

using testing::Answers;
using testing::FakeSleepCommands;
using testing::FakeVerifier;
using testing::makeRequest;

// Hands requests to a HelperDelegate under bus names such as :1.5 and decides when the identity
// verdict and each command's exit status come back. A request passes from the delegate through
// FakeVerifier to the runner that FakeSleepCommands made for its sender, and its effects are read
// from three shared records: the answers, the list of commands and the log. While a fake's
// immediate is unset its callbacks pile up, so a test has to answer the verifier before it can
// finish a command. Two tests at the end cover BothVerifiers and resetDisableSleep without the
// fixture.
constexpr SleepCommand kArm = SleepCommand::prohibitSleep;
constexpr SleepCommand kDisarm = SleepCommand::allowSleep;
constexpr SleepCommand kDisplay = SleepCommand::displaySleepNow;
// The end of a connection writes one of two lines: this one when the connection leaves sleep
// prohibited, kInvalidated otherwise. Both are compared as whole lines, so a change of wording in
// the helper has to be made here too.
const std::string kSwitch =
    "[roduvera-helper] client gone while armed \u2014 restoring sleep (dead man's switch)";
const std::string kInvalidated = "[roduvera-helper] connection invalidated";

class ConnectionGuardTest : public ::testing::Test {
  protected:
    // The tag is put before the recorded answer, so tag "A" gives "A ok" and an empty tag plain
    // "ok". It tells apart answers that all land in one list.
    void arm(const std::string& sender, const std::string& tag = "") {
        delegate.request(sender, makeRequest(HelperMethod::setDisableSleep, true, answers, tag));
    }
    void disarm(const std::string& sender, const std::string& tag = "") {
        delegate.request(sender, makeRequest(HelperMethod::setDisableSleep, false, answers, tag));
    }
    void display(const std::string& sender, const std::string& tag = "") {
        delegate.request(sender, makeRequest(HelperMethod::sleepDisplayNow, false, answers, tag));
    }
    void version(const std::string& sender, const std::string& tag = "") {
        delegate.request(sender, makeRequest(HelperMethod::helperVersion, false, answers, tag));
    }
    std::vector<std::string> lines() const { return log.lines; }

    FakeSleepCommands runner;
    FakeVerifier verifier;
    ::roduvera::testing::RecordingLog log;
    // Shared with every reply made from it, so the answers of all connections stand in one list in
    // the order they were given.
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    // Declared last because it is built on the three fakes above and has to be destroyed before
    // them: a runner it still owns counts itself out of runner.liveClients in its destructor.
    HelperDelegate delegate{runner, verifier, log};
};

TEST_F(ConnectionGuardTest, NothingRunsBeforeTheSenderIsKnownToBeTrusted) {
    arm(":1.5");
    version(":1.5");
    // Two requests are waiting by now, yet the verifier was asked once: the second joins the check
    // already under way.
    EXPECT_EQ(verifier.asked, std::vector<std::string>{":1.5"});
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_TRUE(answers->given.empty());

    // The verdict starts the arm but does not yet release the version, which is answered only
    // after the arm's status has come.
    verifier.answer(":1.5", true);
    EXPECT_EQ(runner.commands, std::vector<SleepCommand>{kArm});
    runner.finishNext(0);
    EXPECT_EQ(answers->given, (std::vector<std::string>{"ok", "version: 2.1.0"}));
    // One check per sender.
    version(":1.5");
    EXPECT_EQ(verifier.asked.size(), 1u);
}

TEST_F(ConnectionGuardTest, AForeignSenderIsDeniedEverythingAndCountsAsEnded) {
    const std::string cause = "not authorized: session 3 inactive on seat0";
    const std::string refused = "[roduvera-helper] refused caller :1.9: " + cause;
    arm(":1.9");
    display(":1.9");
    // Two requests wait when the refusal comes and two more follow it, which makes the four
    // denials expected below.
    verifier.refuse(":1.9", cause);
    version(":1.9");
    disarm(":1.9");
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(answers->given, std::vector<std::string>(4, "denied"));
    // Every denial, before the verdict and after it, tells the caller why.
    EXPECT_EQ(answers->denials, std::vector<std::string>(4, cause));
    EXPECT_EQ(lines(), (std::vector<std::string>{refused, kInvalidated}));

    // The refusal has already logged the end of this connection, so the departure must not write
    // kInvalidated a second time.
    delegate.senderGone(":1.9");
    EXPECT_EQ(lines(), (std::vector<std::string>{refused, kInvalidated}));
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(delegate.connectionCount(), 0u);
}

// Every line the guard writes, at the priority that fits it: a refusal is a warning, the switch
// a notice, the rest plain information.
TEST_F(ConnectionGuardTest, EachLineHasThePriorityThatFitsIt) {
    using P = Log::Priority;
    // With both fakes answering at once, each request is finished before the next call, so the log
    // follows the order of the calls.
    verifier.immediate = true;
    runner.immediate = 0;
    arm(":1.5");
    display(":1.5");
    disarm(":1.5");
    arm(":1.5");
    // Leaving while armed writes the switch line alone, with no "disablesleep -> 0" for the
    // command it runs. The kInvalidated that comes next in the list belongs to :1.6, whose version
    // request logs nothing itself.
    delegate.senderGone(":1.5");
    version(":1.6");
    delegate.senderGone(":1.6");
    // An immediate verdict could only refuse with the fake's fixed text, so :1.7 has to wait for
    // refuse() to bring its own cause.
    verifier.immediate.reset();
    version(":1.7");
    verifier.refuse(":1.7", "process 77 is gone");

    const std::vector<std::pair<std::string, P>> expected{
        {"[roduvera-helper] disablesleep -> 1", P::info},
        {"[roduvera-helper] displaysleepnow", P::info},
        {"[roduvera-helper] disablesleep -> 0", P::info},
        {"[roduvera-helper] disablesleep -> 1", P::info},
        {kSwitch, P::notice},
        {kInvalidated, P::info},
        {"[roduvera-helper] refused caller :1.7: process 77 is gone", P::warning},
        {kInvalidated, P::info},
    };
    // Stops the test on a length mismatch, since the loop indexes both recorded lists by the
    // expected size.
    ASSERT_EQ(log.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.lines[i], expected[i].first);
        EXPECT_EQ(log.priorities[i], expected[i].second) << log.lines[i];
    }
}

TEST_F(ConnectionGuardTest, RequestsOfOneConnectionRunOneAtATimeAndAnswerInOrder) {
    verifier.immediate = true;
    arm(":1.5", "1");
    version(":1.5", "2");
    display(":1.5", "3");
    disarm(":1.5", "4");
    // Only the first is under way; the version waits behind it although it needs no command.
    EXPECT_EQ(runner.commands, std::vector<SleepCommand>{kArm});
    EXPECT_TRUE(answers->given.empty());

    // One status moves the queue two steps: the arm is answered, the version is answered straight
    // after it, and the display command starts.
    runner.finishNext(0);
    EXPECT_EQ(runner.commands, (std::vector<SleepCommand>{kArm, kDisplay}));
    // A failed command is answered as failed and does not hold up the requests behind it; the
    // disarm starts all the same.
    runner.finishNext(5);
    EXPECT_EQ(runner.commands, (std::vector<SleepCommand>{kArm, kDisplay, kDisarm}));
    runner.finishNext(0);
    EXPECT_EQ(answers->given, (std::vector<std::string>{
                                  "1 ok", "2 version: 2.1.0",
                                  "3 failed: pmset displaysleepnow exited with status 5", "4 ok"}));
}

TEST_F(ConnectionGuardTest, AnAnswerAlreadyAtHandDoesNotReorderOrRecurse) {
    verifier.immediate = true;
    runner.immediate = 0;
    // Each status arrives inside run(), before that call returns. A thousand rounds of two
    // requests give 2000 answers, so indexes 1998 and 1999 are the last arm and the last version.
    for (int i = 0; i < 1000; ++i) {
        arm(":1.5");
        version(":1.5");
    }
    ASSERT_EQ(answers->given.size(), 2000u);
    EXPECT_EQ(answers->given[1998], "ok");
    EXPECT_EQ(answers->given[1999], "version: 2.1.0");
}

TEST_F(ConnectionGuardTest, ASlowCommandOfOneConnectionDoesNotHoldUpAnother) {
    verifier.immediate = true;
    arm(":1.5", "A");
    arm(":1.6", "B");
    version(":1.6", "B");
    EXPECT_EQ(runner.commands, (std::vector<SleepCommand>{kArm, kArm}));
    // B's command answers first although A's was sent first.
    auto aDone = std::move(runner.pending.front());
    // Both clients share one pending queue with A's callback at the front. The moved-from entry
    // has to go before finishNext, which would otherwise take it instead of B's.
    runner.pending.pop_front();
    runner.finishNext(0);
    EXPECT_EQ(answers->given, (std::vector<std::string>{"B ok", "B version: 2.1.0"}));
    aDone(0);
    EXPECT_EQ(answers->given.back(), "A ok");
}

TEST_F(ConnectionGuardTest, IdentityChecksOfDifferentSendersAreIndependent) {
    arm(":1.5", "A");
    arm(":1.6", "B");
    // Answers the sender that was asked about second. Its arm runs at once while :1.5 is still
    // waiting for a verdict.
    verifier.answer(":1.6", true);
    runner.finishNext(0);
    EXPECT_EQ(answers->given, std::vector<std::string>{"B ok"});
    verifier.answer(":1.5", false);
    EXPECT_EQ(answers->given, (std::vector<std::string>{"B ok", "A denied"}));
    EXPECT_EQ(runner.commands.size(), 1u);
}

// One request of a sequence and the exit status its command gets: 0 for success, -1 when the
// command could not be run, another value when it was refused. A version step runs no command, so
// its status has no effect.
struct Step {
    enum { arm, disarm, display, version } what;
    int32_t status;
};

struct LeaveCase {
    const char* name;
    std::vector<Step> steps;
    // True when the last successful arm was not followed by a successful disarm.
    bool switchRuns;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of LeaveCase.
void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class DeadMansSwitchTest : public ConnectionGuardTest,
                           public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(DeadMansSwitchTest, LeavingRestoresSleepOnlyWhenThisConnectionLeftItProhibited) {
    const LeaveCase& c = GetParam();
    verifier.immediate = true;
    for (const Step& s : c.steps) {
        // Set anew for each step, so that the step is complete, with its own status, before the
        // next one is sent.
        runner.immediate = s.status;
        if (s.what == Step::arm) {
            arm(":1.5");
        } else if (s.what == Step::disarm) {
            disarm(":1.5");
        } else if (s.what == Step::display) {
            display(":1.5");
        } else {
            version(":1.5");
        }
    }
    // From here commands wait again, which keeps the switch's allowSleep pending until the test
    // gives it a status by hand.
    runner.immediate.reset();
    std::size_t before = runner.commands.size();
    log.lines.clear();

    delegate.senderGone(":1.5");

    if (c.switchRuns) {
        EXPECT_EQ(lines(), std::vector<std::string>{kSwitch});
        ASSERT_EQ(runner.commands.size(), before + 1);
        EXPECT_EQ(runner.commands.back(), kDisarm);
        // Its outcome changes nothing and logs nothing.
        runner.finishNext(1);
        EXPECT_EQ(lines(), std::vector<std::string>{kSwitch});
    } else {
        EXPECT_EQ(lines(), std::vector<std::string>{kInvalidated});
        EXPECT_EQ(runner.commands.size(), before);
    }
    EXPECT_EQ(delegate.connectionCount(), 0u);
    // Leaving twice (a repeated signal) does nothing more.
    delegate.senderGone(":1.5");
    EXPECT_EQ(lines().size(), 1u);
}

// A failed command leaves the state as it was. In ArmedThenDisarmRefused the arm ends with 0 and
// the disarm with 1, so sleep is still prohibited and the switch runs; in ArmRefused the only arm
// ends with 1, so there is nothing to undo. Displaying sleep changes neither outcome.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DeadMansSwitchTest,
    ::testing::Values(
        LeaveCase{"VersionOnly", {{Step::version, 0}}, false},
        LeaveCase{"Armed", {{Step::arm, 0}}, true},
        LeaveCase{"ArmedThenDisarmed", {{Step::arm, 0}, {Step::disarm, 0}}, false},
        LeaveCase{"ArmedThenDisarmRefused", {{Step::arm, 0}, {Step::disarm, 1}}, true},
        LeaveCase{"ArmedThenDisarmCouldNotRun", {{Step::arm, 0}, {Step::disarm, -1}}, true},
        LeaveCase{"ArmCouldNotRun", {{Step::arm, -1}}, false},
        LeaveCase{"ArmRefused", {{Step::arm, 1}}, false},
        LeaveCase{"ArmedThenDisplaySlept", {{Step::arm, 0}, {Step::display, 0}}, true},
        LeaveCase{"DisplayOnly", {{Step::display, 0}}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConnectionGuardTest, LeavingDuringAnArmWaitsForItAndThenUndoesIt) {
    verifier.immediate = true;
    arm(":1.5");
    version(":1.5");
    arm(":1.5");
    // At this moment the first arm is running, and the version and the second arm are queued
    // behind it.
    delegate.senderGone(":1.5");
    // Nothing is decided while the arm is under way.
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(runner.commands, std::vector<SleepCommand>{kArm});

    runner.finishNext(0);
    // The requests that had not started are dropped; the successful arm is undone at once.
    EXPECT_EQ(runner.commands, (std::vector<SleepCommand>{kArm, kDisarm}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[roduvera-helper] disablesleep -> 1", kSwitch}));
    // The allowSleep of the switch has not been answered yet, but the connection is already gone:
    // it does not wait for that outcome.
    EXPECT_EQ(delegate.connectionCount(), 0u);
}

TEST_F(ConnectionGuardTest, LeavingDuringAFailedArmEndsQuietly) {
    verifier.immediate = true;
    arm(":1.5");
    delegate.senderGone(":1.5");
    // The arm never took effect, so there is no "disablesleep -> 1" line and no command to undo
    // it.
    runner.finishNext(-1);
    EXPECT_EQ(lines(), std::vector<std::string>{kInvalidated});
    EXPECT_EQ(runner.commands, std::vector<SleepCommand>{kArm});
}

TEST_F(ConnectionGuardTest, LeavingBeforeTheIdentityIsKnownRunsNothing) {
    arm(":1.5");
    delegate.senderGone(":1.5");
    EXPECT_EQ(lines(), std::vector<std::string>{kInvalidated});
    EXPECT_EQ(delegate.connectionCount(), 0u);
    // The fake still holds the callback of a sender that has left. A verdict that comes this late,
    // even a favourable one, must not revive the dropped arm.
    verifier.answer(":1.5", true);
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_EQ(lines(), std::vector<std::string>{kInvalidated});
}

TEST_F(ConnectionGuardTest, AnotherConnectionEndingLeavesTheProhibitionStanding) {
    verifier.immediate = true;
    runner.immediate = 0;
    arm(":1.5", "A");
    version(":1.6", "B");
    // The connection that leaves has only asked for the version. Ending it must not undo what :1.5
    // holds, so no allowSleep is run.
    delegate.senderGone(":1.6");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"[roduvera-helper] disablesleep -> 1", kInvalidated}));
    EXPECT_EQ(runner.commands, std::vector<SleepCommand>{kArm});

    delegate.senderGone(":1.5");
    EXPECT_EQ(lines().back(), kSwitch);
    EXPECT_EQ(runner.commands, (std::vector<SleepCommand>{kArm, kDisarm}));
}

// Two clients armed at once: whichever way the first one lets go, only its own runner is told,
// the other's share is never touched, and the first one's runner goes with its connection.
struct LetGoCase {
    const char* what;
    enum { disarms, leaves } how;    // what the first client (:1.5) does
    std::vector<std::string> lines;  // what that writes to the log
    // Disarming keeps the connection, which leaves 2; leaving removes it, which leaves 1.
    std::size_t connectionsAfter;
};

void PrintTo(const LetGoCase& c, std::ostream* os) {
    *os << c.what;
}

class LetGoTest : public ConnectionGuardTest, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(LetGoTest, OnlyThatClientsOwnRunnerIsToldAndTheOtherOneHoldsOn) {
    const LetGoCase& c = GetParam();
    verifier.immediate = true;
    runner.immediate = 0;
    arm(":1.5");
    arm(":1.6");
    // Pins the numbering the checks below rely on: :1.5 has runner 0 and :1.6 has runner 1, in the
    // order they first sent a request.
    ASSERT_EQ(runner.clients, (std::vector<int>{0, 1}));
    log.lines.clear();
    const std::size_t before = runner.commands.size();

    if (c.how == LetGoCase::disarms) {
        disarm(":1.5");
    } else {
        delegate.senderGone(":1.5");
    }

    EXPECT_EQ(lines(), c.lines);
    // What letting go ran, it ran on the first client's runner only.
    ASSERT_EQ(runner.commands.size(), before + 1);
    EXPECT_EQ(runner.commands.back(), kDisarm);
    EXPECT_EQ(runner.clients.back(), 0);
    EXPECT_EQ(delegate.connectionCount(), c.connectionsAfter);
    // The second client still has its connection and its runner, and still holds on: its end
    // fires the switch for it.
    version(":1.6");
    EXPECT_EQ(answers->given.back(), "version: 2.1.0");
    delegate.senderGone(":1.6");
    EXPECT_EQ(lines().back(), kSwitch);
    EXPECT_EQ(runner.clients.back(), 1);
    // In the Disarms case this ends a connection that is still open; in the Leaves case it repeats
    // a departure and changes nothing. Either way no runner may be left.
    delegate.senderGone(":1.5");
    EXPECT_EQ(runner.liveClients, 0);
    EXPECT_EQ(delegate.connectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LetGoTest,
                         ::testing::Values(LetGoCase{"Disarms",
                                                     LetGoCase::disarms,
                                                     {"[roduvera-helper] disablesleep -> 0"},
                                                     2},
                                           LetGoCase{"Leaves", LetGoCase::leaves, {kSwitch}, 1}),
                         [](const auto& info) { return info.param.what; });

TEST_F(ConnectionGuardTest, EveryConnectionGetsARunnerOfItsOwnThatGoesWithIt) {
    verifier.immediate = true;
    arm(":1.5");
    version(":1.6");
    // The second connection ran no command and still got a runner, so runners are made per
    // connection and not on demand.
    EXPECT_EQ(runner.clientsMade, 2);
    EXPECT_EQ(runner.liveClients, 2);
    // The version needed no command, so the second connection is already done with when it goes.
    delegate.senderGone(":1.6");
    EXPECT_EQ(runner.liveClients, 1);
    // The first one's runner waits for its arm and then for the switch to be sent.
    delegate.senderGone(":1.5");
    EXPECT_EQ(runner.liveClients, 1);
    runner.finishNext(0);
    EXPECT_EQ(runner.commands, (std::vector<SleepCommand>{kArm, kDisarm}));
    EXPECT_EQ(runner.clients, (std::vector<int>{0, 0}));
    // The runner is released as soon as the switch's command has been handed over, while its
    // answer is still pending.
    EXPECT_EQ(runner.liveClients, 0);
}

TEST_F(ConnectionGuardTest, UnknownSendersLeavingAreIgnored) {
    // There is no connection to end for this name, so not even kInvalidated is logged.
    delegate.senderGone(":1.77");
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(runner.commands.empty());
}

// The executable check and polkit together: trusted only when both say so, and polkit is asked
// only about senders running the trusted executable.
TEST(BothVerifiersTest, TrustsOnlyWhenBothAgreeAndAsksTheSecondOnlyAfterTheFirst) {
    struct Case {
        bool executable;
        bool polkit;
        bool trusted;
    };
    for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                   Case{false, false, false}}) {
        FakeVerifier executable;
        FakeVerifier polkit;
        BothVerifiers both(executable, polkit);
        // Empty until a verdict comes, which keeps "no answer yet" apart from "refused".
        std::optional<bool> verdict;
        both.verify(":1.5", [&](const Refusal& refusal) { verdict = !refusal; });
        EXPECT_TRUE(polkit.asked.empty());
        executable.answer(":1.5", c.executable);
        // When the first check fails the verdict is final at once and the second verifier holds no
        // callback to answer.
        if (c.executable) {
            EXPECT_FALSE(verdict.has_value());
            EXPECT_EQ(polkit.asked, std::vector<std::string>{":1.5"});
            polkit.answer(":1.5", c.polkit);
        } else {
            EXPECT_TRUE(polkit.asked.empty());
        }
        // An empty optional equals neither true nor false, so a verdict that never came fails here
        // too.
        EXPECT_EQ(verdict, c.trusted) << c.executable << c.polkit;
    }
}

TEST(ResetDisableSleepTest, AllowsSleepAndThenGoesOn) {
    testing::FakeRunner runner;
    bool done = false;
    resetDisableSleep(runner, [&] { done = true; });
    EXPECT_EQ(runner.commands, std::vector<SleepCommand>{kDisarm});
    EXPECT_FALSE(done);
    // The continuation must run even when the command could not be run at all, hence -1 rather
    // than 0.
    runner.finishNext(-1);
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace roduvera::helper

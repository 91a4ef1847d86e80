// The protocol's three methods against the sleep-command runner's exit statuses.
#include <gtest/gtest.h>

#include "HelperFakes.h"
#include "HelperImplementation.h"
#include "RecordingLog.h"

namespace roduvera::helper {
namespace {

using testing::FakeRunner;

// Runs HelperImplementation directly on a FakeRunner, without connections or identity checks, and
// compares the reply, the log and the disableSleepActive flag with what each exit status should
// bring. Two tables hold the outcomes of setDisableSleep and sleepDisplayNow; each case first puts
// the flag into its starting state through a successful command, clears the traces of that and
// then makes the one call under test. Two single tests add the version request and an answer that
// arrives after the implementation has been destroyed.
struct SetCase {
    const char* name;
    bool flagBefore;
    bool disable;
    int32_t status;
    std::optional<std::string> reply;
    bool flagAfter;
    std::vector<std::string> log;
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class SetDisableSleepTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetDisableSleepTest, RepliesAndKeepsTheFlagAsTheStatusSays) {
    const SetCase& c = GetParam();
    FakeRunner runner;
    ::roduvera::testing::RecordingLog log;
    HelperImplementation impl(runner, log);
    // The flag can only be raised here by a real arm that ends with 0. Its log line and command
    // are then cleared, so the checks below see the second call alone.
    if (c.flagBefore) {
        runner.immediate = 0;
        impl.setDisableSleep(true, [](auto) {});
        log.lines.clear();
        runner.commands.clear();
    }
    ASSERT_EQ(impl.disableSleepActive(), c.flagBefore);

    runner.immediate = c.status;
    std::vector<std::optional<std::string>> replies;
    impl.setDisableSleep(c.disable, [&](auto message) { replies.push_back(message); });

    // Stops before the first command is read if none was run, and rules out a repeated attempt
    // after a failure.
    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0],
              c.disable ? SleepCommand::prohibitSleep : SleepCommand::allowSleep);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.reply);
    // Success is an empty optional. An empty string would count as a message, and RecordingReply,
    // for one, would turn it into a failure.
    EXPECT_NE(replies[0], std::optional<std::string>(""));
    EXPECT_EQ(impl.disableSleepActive(), c.flagAfter);
    EXPECT_EQ(log.lines, c.log);
}

// Only status 0 moves the flag and writes a log line. With any other status the flag keeps its old
// value: ArmCannotRunWhileArmed starts true, gets -1 and stays true, while OtherStatus starts
// false, gets 137 and stays false. The value -1 has a text of its own; other failures name their
// number.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetDisableSleepTest,
    ::testing::Values(
        SetCase{"ArmFresh",
                false,
                true,
                0,
                std::nullopt,
                true,
                {"[roduvera-helper] disablesleep -> 1"}},
        SetCase{
            "ArmAgain", true, true, 0, std::nullopt, true, {"[roduvera-helper] disablesleep -> 1"}},
        SetCase{
            "Disarm", true, false, 0, std::nullopt, false, {"[roduvera-helper] disablesleep -> 0"}},
        SetCase{"DisarmFresh",
                false,
                false,
                0,
                std::nullopt,
                false,
                {"[roduvera-helper] disablesleep -> 0"}},
        SetCase{"ArmCannotRun", false, true, -1, "failed to run pmset", false, {}},
        SetCase{"ArmCannotRunWhileArmed", true, true, -1, "failed to run pmset", true, {}},
        SetCase{"ArmRefusedWhileArmed", true, true, 1, "pmset exited with status 1", true, {}},
        SetCase{"DisarmRefused", true, false, 1, "pmset exited with status 1", true, {}},
        SetCase{"DisarmCannotRun", true, false, -1, "failed to run pmset", true, {}},
        SetCase{"OtherStatus", false, true, 137, "pmset exited with status 137", false, {}}),
    [](const auto& info) { return info.param.name; });

struct DisplayCase {
    const char* name;
    int32_t status;
    std::optional<std::string> reply;
    std::vector<std::string> log;
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
    *os << c.name;
}

// The bool is the state of the flag before the call, so each outcome is tried both armed and
// disarmed.
class SleepDisplayNowTest : public ::testing::TestWithParam<std::tuple<DisplayCase, bool>> {};

TEST_P(SleepDisplayNowTest, RepliesAsTheStatusSaysAndNeverTouchesTheFlag) {
    const auto& [c, armed] = GetParam();
    FakeRunner runner;
    ::roduvera::testing::RecordingLog log;
    HelperImplementation impl(runner, log);
    runner.immediate = 0;
    // Status 0 makes this work for both values: true raises the flag, and false leaves a fresh one
    // down.
    impl.setDisableSleep(armed, [](auto) {});
    log.lines.clear();
    runner.commands.clear();

    runner.immediate = c.status;
    std::vector<std::optional<std::string>> replies;
    impl.sleepDisplayNow([&](auto message) { replies.push_back(message); });

    ASSERT_EQ(runner.commands.size(), 1u);
    EXPECT_EQ(runner.commands[0], SleepCommand::displaySleepNow);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.reply);
    EXPECT_EQ(log.lines, c.log);
    EXPECT_EQ(impl.disableSleepActive(), armed);
}

// Combine pairs three outcomes with two flag states, which gives six tests.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SleepDisplayNowTest,
    ::testing::Combine(
        ::testing::Values(
            DisplayCase{"Done", 0, std::nullopt, {"[roduvera-helper] displaysleepnow"}},
            DisplayCase{"CannotRun", -1, "failed to run pmset displaysleepnow", {}},
            DisplayCase{"Refused", 2, "pmset displaysleepnow exited with status 2", {}}),
        ::testing::Bool()),
    [](const auto& info) {
        // Joins both parts into a unique name such as RefusedArmed; the std::string is needed
        // because two C strings cannot be added.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Armed" : "Disarmed");
    });

TEST(HelperVersionTest, AnswersTheVersionWithoutRunningAnything) {
    FakeRunner runner;
    // A command run by mistake would fail at once instead of waiting unnoticed.
    runner.immediate = -1;
    ::roduvera::testing::RecordingLog log;
    HelperImplementation impl(runner, log);
    std::vector<std::string> versions;
    impl.helperVersion([&](std::string v) { versions.push_back(v); });
    EXPECT_EQ(versions, std::vector<std::string>{"2.1.0"});
    EXPECT_TRUE(runner.commands.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST(HelperImplementationLifetimeTest, AnAnswerAfterTheImplementationIsGoneIsDropped) {
    FakeRunner runner;
    ::roduvera::testing::RecordingLog log;
    int replies = 0;
    {
        // The inner block destroys the implementation while its command is still pending; the
        // runner and the log outlive it.
        HelperImplementation impl(runner, log);
        impl.setDisableSleep(true, [&](auto) { ++replies; });
    }
    // The runner still holds the callback and calls it now. It has to notice that its owner is
    // gone and neither reply nor log.
    runner.finishNext(0);
    EXPECT_EQ(replies, 0);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace roduvera::helper

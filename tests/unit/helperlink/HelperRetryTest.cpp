/*
 * Checks when a retry schedule sends its attempts, when it registers the daemon afresh and how it
 * ends. A test chooses how the fake helper answers, starts the schedule with a set of callbacks
 * and advances the clock; attempts run through the client to the fake transport, and each new
 * round goes through the manager to the fake service manager. The round callback and the service
 * fake write to one journal, which shows the order of those events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CaseName.h"
#include "FakeHelperTransport.h"
#include "FakeServiceManager.h"
#include "HelperClient.h"
#include "HelperManager.h"
#include "HelperRetry.h"
#include "Journal.h"
#include "ManualQueue.h"
#include "RecordingLog.h"

namespace roduvera::testing {
namespace {

using namespace std::chrono_literals;
using Method = HelperCall::Method;

// The real schedule over the real registration and client, on fake ports and a manual clock.
// Its attempts are arming requests; the helper answers attempt n (counted from 1) with
// script(n), where none leaves the attempt unanswered.
class HelperRetryTest : public ::testing::Test {
  protected:
    HelperRetryTest() {
        retry.emplace(queue, manager, client);
        // The script is looked up at each call, so a test can replace it after the fixture is
        // built. The pre-increment makes the first attempt number 1.
        transport.responder = [this](const HelperCall&) { return script(++attempts); };
    }

    // The callbacks read and write the fixture's members at the time they run, so a test can clear
    // wanted in the middle of a schedule and the next check sees it.
    HelperRetry::Steps steps() {
        return HelperRetry::Steps{
            .wanted = [this] { return wanted; },
            .attempt =
                [this](HelperRetry::Answer answer) {
                    client.setDisableSleep(true, std::move(answer));
                },
            .outcome =
                [this](const std::optional<HelperError>& error) { outcomes.push_back(error); },
            .roundBegins =
                [this](int roundsLeft) { journal.add("round " + std::to_string(roundsLeft)); },
        };
    }

    ManualQueue queue;
    Journal journal;
    RecordingLog log;
    FakeHelperTransport transport{queue, journal};
    FakeServiceManager services{queue, journal};
    HelperManager manager{services, log};
    HelperClient client{transport, queue};
    // Optional so that a test can destroy the schedule while it runs. It is declared after the
    // queue, manager and client it was given, and so is destroyed before them.
    std::optional<HelperRetry> retry;

    std::function<std::optional<HelperReply>(int)> script = [](int) { return busError(); };
    int attempts = 0;
    bool wanted = true;
    std::vector<std::optional<HelperError>> outcomes;
};

struct ScheduleCase {
    const char* what;
    int answeredAt;  // the attempt the helper answers; 0 when every attempt finds it unreachable
    HelperReply answer;
    int rounds;  // rounds begun
    // None means the request was accepted; a refusal is an answer too and ends the schedule with
    // an error.
    std::optional<HelperError> outcome;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << c.what;
}

class HelperRetrySchedule : public HelperRetryTest,
                            public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(HelperRetrySchedule, TriesInRoundsUntilAnAnswer) {
    const ScheduleCase& c = GetParam();
    script = [&c](int n) { return n == c.answeredAt ? c.answer : busError(); };

    retry->start(steps());
    // A full schedule takes 72 times 0.6 s, or 43.2 s, so ten minutes would expose an extra
    // attempt.
    queue.advance(10min);

    // Three rounds of 24 attempts: attempt 24 is the last of round one and 25 the first of round
    // two.
    const int sent = c.answeredAt > 0 ? c.answeredAt : 72;
    ASSERT_EQ(transport.calls.size(), static_cast<std::size_t>(sent));
    for (std::size_t i = 0; i < transport.calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(transport.calls[i].method, Method::SetDisableSleep);
        // 0.6 s after the start or the answer before, each on a connection of its own.
        EXPECT_EQ(transport.calls[i].at, 600ms * static_cast<int>(i + 1));
        EXPECT_EQ(transport.calls[i].connection, static_cast<int>(i + 1));
    }
    // The last one too, when the schedule gives up: a helper that was only slow must not carry
    // out that attempt's request for a connection still open.
    const int unanswered = c.answeredAt > 0 ? sent - 1 : sent;
    EXPECT_EQ(transport.closed, unanswered) << "every unreachable attempt dropped its connection";

    // Every round begins before the daemon is registered afresh, 3, 2, 1 rounds left.
    std::vector<std::string> expectedRounds;
    for (int n = 3; n > 3 - c.rounds; --n) {
        expectedRounds.insert(expectedRounds.end(), {"round " + std::to_string(n),
                                                     "service.unregister", "service.register"});
    }
    std::vector<std::string> rounds;
    for (const auto& e : journal.events) {
        if (e.starts_with("round") || e.starts_with("service."))
            rounds.push_back(e);
    }
    EXPECT_EQ(rounds, expectedRounds);

    EXPECT_EQ(outcomes, std::vector<std::optional<HelperError>>{c.outcome});
    EXPECT_EQ(queue.pending(), 0u) << "nothing is left scheduled";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HelperRetrySchedule,
    ::testing::Values(
        ScheduleCase{"accepted at the first attempt", 1, okReply(), 1, std::nullopt},
        ScheduleCase{"accepted at the last attempt of round one", 24, okReply(), 1, std::nullopt},
        ScheduleCase{"accepted at the first attempt of round two", 25, okReply(), 2, std::nullopt},
        ScheduleCase{"accepted at the last attempt of the last round", 72, okReply(), 3,
                     std::nullopt},
        ScheduleCase{"refused in round two", 30, failedReply("logind refused"), 2,
                     HelperError::rejected("logind refused")},
        ScheduleCase{"unreachable throughout", 0, okReply(), 3,
                     HelperError::unreachable("The name is not activatable")}),
    [](const auto& info) { return caseName(info); });

struct EndCase {
    const char* what;
    bool duringPause;  // else while an attempt waits for its answer
    bool destroyed;    // else no longer wanted
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.what;
}

class HelperRetryEnd : public HelperRetryTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HelperRetryEnd, TakesNoFurtherStepEvenOnALateSuccess) {
    const EndCase& c = GetParam();
    script = [](int) -> std::optional<HelperReply> { return std::nullopt; };
    retry->start(steps());
    // 300 ms falls in the middle of the first pause, with nothing sent; at 600 ms the first
    // attempt has just gone out and waits for its answer.
    queue.advance(c.duringPause ? 300ms : 600ms);
    ASSERT_EQ(transport.pendingCount(), c.duringPause ? 0u : 1u);

    if (c.destroyed) {
        retry.reset();
    } else {
        wanted = false;
    }
    if (!c.duringPause) {
        transport.answerOldest(okReply());
    }
    queue.advance(10min);

    EXPECT_EQ(transport.calls.size(), c.duringPause ? 0u : 1u);
    EXPECT_TRUE(outcomes.empty());
    // The first round registers at the start, before the first pause, so one unregister is
    // expected even when no attempt was sent.
    EXPECT_EQ(services.unregisters, 1) << "no round after the first";
    EXPECT_EQ(queue.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, HelperRetryEnd,
                         ::testing::Values(EndCase{"unwanted during the pause", true, false},
                                           EndCase{"unwanted while an attempt waits", false, false},
                                           EndCase{"destroyed during the pause", true, true},
                                           EndCase{"destroyed while an attempt waits", false,
                                                   true}),
                         [](const auto& info) { return caseName(info); });

// The schedule moves on only when an attempt is answered and sets no time limit itself: with no
// answer there is no second attempt, no outcome and nothing left on the queue.
TEST_F(HelperRetryTest, AnAttemptNeverAnsweredHaltsTheScheduleWhereItIs) {
    script = [](int) -> std::optional<HelperReply> { return std::nullopt; };
    retry->start(steps());
    queue.advance(10min);

    EXPECT_EQ(transport.calls.size(), 1u);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(HelperRetryTest, StartingAgainEndsTheScheduleUnderWay) {
    retry->start(steps());
    queue.advance(300ms);
    std::vector<std::optional<HelperError>> secondOutcomes;
    HelperRetry::Steps second = steps();
    // Each schedule reports to a list of its own, so an outcome from the replaced one would show
    // up in the fixture's list.
    second.outcome = [&](const std::optional<HelperError>& error) {
        secondOutcomes.push_back(error);
    };
    retry->start(std::move(second));
    queue.advance(10min);

    // Only the second schedule's attempts go out, counted from its own start.
    ASSERT_EQ(transport.calls.size(), 72u);
    // The first schedule's attempt was due at 600 ms; starting again at 300 ms drops it and begins
    // a full pause.
    EXPECT_EQ(transport.calls.front().at, 300ms + 600ms);
    // One comes from the first schedule's opening round and three from the second, which runs
    // through all its rounds.
    EXPECT_EQ(services.unregisters, 1 + 3);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(secondOutcomes.size(), 1u);
}

}  // namespace
}  // namespace roduvera::testing

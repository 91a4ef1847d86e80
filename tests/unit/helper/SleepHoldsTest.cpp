// The sleep prohibition shared by the helper's clients: every client's share is a descriptor of
// a real inhibitor (here the write end of a pipe whose read end stands for logind), so what
// these tests see held is what the kernel keeps open.
#include "SleepHolds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <vector>

namespace roduvera::helper {
namespace {

// Hands out inhibitors when the test says so, and tells which of them are still held by
// anyone: an inhibitor ends when the last descriptor of it closes.
class FakeInhibitors final : public InhibitorSource {
  public:
    void take(Taken taken) override {
        ++requests;
        if (immediate) {
            answer(std::move(taken), *immediate);
        } else {
            waiting.push_back(std::move(taken));
        }
    }
    // Answers the oldest request: 0 with a new inhibitor, else the status alone.
    void answerNext(int32_t status) {
        Taken taken = std::move(waiting.front());
        waiting.pop_front();
        answer(std::move(taken), status);
    }
    bool held(std::size_t inhibitor) const {
        pollfd p{logindEnds.at(inhibitor).get(), 0, 0};
        return ::poll(&p, 1, 0) == 0 || (p.revents & POLLHUP) == 0;
    }
    std::size_t heldCount() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < logindEnds.size(); ++i) {
            n += held(i) ? 1 : 0;
        }
        return n;
    }

    int requests = 0;
    std::deque<Taken> waiting;
    std::vector<UniqueFd> logindEnds;  // one per inhibitor handed out, in order
    std::optional<int32_t> immediate;

  private:
    void answer(Taken taken, int32_t status) {
        if (status != 0) {
            taken(status, UniqueFd());
            return;
        }
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        logindEnds.emplace_back(ends[0]);
        taken(0, UniqueFd(ends[1]));
    }
};

class SleepHoldsTest : public ::testing::Test {
  protected:
    // Runs a command on share and returns its answer, if it came.
    std::optional<int32_t> prohibit(SleepHolds::Share& share) {
        auto answer = std::make_shared<std::optional<int32_t>>();
        share.prohibit([answer](int32_t status) { *answer = status; });
        answers.push_back(answer);
        return *answer;
    }
    std::optional<int32_t> allow(SleepHolds::Share& share) {
        std::optional<int32_t> answer;
        share.allow([&answer](int32_t status) { answer = status; });
        return answer;
    }

    FakeInhibitors logind;
    int allowedAgain = 0;
    SleepHolds holds{logind, [this] { ++allowedAgain; }};
    std::vector<std::shared_ptr<std::optional<int32_t>>> answers;
};

// Two clients armed one after the other hold two inhibitors; however the first lets go, the
// second's stays held and sleep is not allowed again until it lets go too.
struct LetGoCase {
    const char* what;
    bool byAllowing;  // else the first client's share goes with its connection
};

class TwoClientsTest : public SleepHoldsTest, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(TwoClientsTest, TheOtherClientsInhibitorOutlivesTheFirstOnesLettingGo) {
    logind.immediate = 0;
    auto first = holds.newShare();
    auto second = holds.newShare();
    EXPECT_EQ(prohibit(*first), 0);
    EXPECT_EQ(prohibit(*second), 0);
    EXPECT_EQ(logind.heldCount(), 2u);
    EXPECT_EQ(holds.held(), 2u);

    if (GetParam().byAllowing) {
        EXPECT_EQ(allow(*first), 0);
        EXPECT_FALSE(first->holds());
    } else {
        first.reset();
    }
    EXPECT_FALSE(logind.held(0));
    EXPECT_TRUE(logind.held(1));
    EXPECT_TRUE(second->holds());
    EXPECT_EQ(holds.held(), 1u);
    EXPECT_EQ(allowedAgain, 0);

    second.reset();
    EXPECT_EQ(logind.heldCount(), 0u);
    EXPECT_EQ(holds.held(), 0u);
    EXPECT_EQ(allowedAgain, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, TwoClientsTest,
                         ::testing::Values(LetGoCase{"Allows", true}, LetGoCase{"Goes", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SleepHoldsTest, ClientsAskingTogetherShareOneRequestAndEachHoldsACopy) {
    auto a = holds.newShare();
    auto b = holds.newShare();
    auto c = holds.newShare();
    prohibit(*a);
    prohibit(*b);
    prohibit(*c);
    EXPECT_EQ(logind.requests, 1);
    logind.answerNext(0);
    for (const auto& answer : answers) {
        EXPECT_EQ(*answer, 0);
    }
    // One inhibitor, three descriptors of it: it lasts until the last of them closes.
    ASSERT_EQ(logind.logindEnds.size(), 1u);
    EXPECT_EQ(holds.held(), 3u);
    allow(*a);
    b.reset();
    EXPECT_TRUE(logind.held(0));
    EXPECT_EQ(allowedAgain, 0);
    allow(*c);
    EXPECT_FALSE(logind.held(0));
    EXPECT_EQ(allowedAgain, 1);
    // The next request asks again.
    prohibit(*a);
    EXPECT_EQ(logind.requests, 2);
}

TEST_F(SleepHoldsTest, AnAllowWhileItsInhibitorIsBeingTakenStandsAndTheOthersKeepTheirs) {
    auto a = holds.newShare();
    auto b = holds.newShare();
    prohibit(*a);
    prohibit(*b);
    EXPECT_EQ(allow(*a), 0);
    logind.answerNext(0);
    // A's arm is answered, as done, but its allow came later and stands.
    EXPECT_EQ(*answers[0], 0);
    EXPECT_FALSE(a->holds());
    EXPECT_TRUE(b->holds());
    EXPECT_TRUE(logind.held(0));
    EXPECT_EQ(holds.held(), 1u);
    allow(*b);
    EXPECT_FALSE(logind.held(0));
}

TEST_F(SleepHoldsTest, AnArmAfterAnAllowWhileTheRequestIsOutJoinsItAndKeepsWhatItBrings) {
    auto a = holds.newShare();
    prohibit(*a);
    allow(*a);
    prohibit(*a);
    EXPECT_EQ(logind.requests, 1);
    logind.answerNext(0);
    EXPECT_EQ(*answers[0], 0);
    EXPECT_EQ(*answers[1], 0);
    EXPECT_TRUE(a->holds());
    EXPECT_TRUE(logind.held(0));
}

TEST_F(SleepHoldsTest, ArmingAgainReplacesTheInhibitorOnlyOnceTheNewOneIsHeld) {
    logind.immediate = 0;
    auto a = holds.newShare();
    prohibit(*a);
    logind.immediate.reset();
    prohibit(*a);
    EXPECT_TRUE(logind.held(0));
    logind.answerNext(0);
    EXPECT_FALSE(logind.held(0));
    EXPECT_TRUE(logind.held(1));
    EXPECT_EQ(holds.held(), 1u);
    EXPECT_EQ(allowedAgain, 0);
}

struct FailureCase {
    const char* what;
    int32_t status;
};

class FailedTakeTest : public SleepHoldsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedTakeTest, KeepsWhatWasHeldAndAnswersTheStatus) {
    logind.immediate = 0;
    auto a = holds.newShare();
    auto b = holds.newShare();
    prohibit(*a);
    logind.immediate = GetParam().status;
    EXPECT_EQ(prohibit(*a), GetParam().status);
    EXPECT_EQ(prohibit(*b), GetParam().status);
    EXPECT_TRUE(a->holds());
    EXPECT_FALSE(b->holds());
    EXPECT_TRUE(logind.held(0));
    EXPECT_EQ(holds.held(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailedTakeTest,
                         ::testing::Values(FailureCase{"Refused", 1},
                                           FailureCase{"Unreachable", -1}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(SleepHoldsTest, AShareGoneBeforeItsInhibitorArrivesLetsItGoUnanswered) {
    auto a = holds.newShare();
    auto b = holds.newShare();
    prohibit(*a);
    prohibit(*b);
    a.reset();
    logind.answerNext(0);
    EXPECT_FALSE(answers[0]->has_value());
    EXPECT_EQ(*answers[1], 0);
    EXPECT_EQ(holds.held(), 1u);
    b.reset();
    EXPECT_FALSE(logind.held(0));
}

TEST_F(SleepHoldsTest, AnAnswerAfterTheHoldsAreGoneReachesNobody) {
    FakeInhibitors source;
    {
        SleepHolds gone(source, [this] { ++allowedAgain; });
        auto a = gone.newShare();
        a->prohibit([this](int32_t) { ++allowedAgain; });
        a.reset();
    }
    source.answerNext(0);
    EXPECT_FALSE(source.held(0));
    EXPECT_EQ(allowedAgain, 0);
}

// When sleep counts as allowed again (the backlight comes back on then): an allow that leaves
// no share held, or the end of the last share that held one; never while another share holds.
TEST_F(SleepHoldsTest, SleepIsAllowedAgainOnlyWhenNoShareIsLeftHolding) {
    logind.immediate = 0;
    auto daemon = holds.newShare();
    auto a = holds.newShare();
    // Nothing held: allowing sleep (the daemon's start-up reset) allows it.
    allow(*daemon);
    EXPECT_EQ(allowedAgain, 1);
    prohibit(*a);
    // A share that holds nothing allowing, or going, changes nothing while another holds.
    allow(*daemon);
    daemon.reset();
    EXPECT_EQ(allowedAgain, 1);
    allow(*a);
    EXPECT_EQ(allowedAgain, 2);
    // A share that held nothing going away is no allow.
    a.reset();
    EXPECT_EQ(allowedAgain, 2);
}

}  // namespace
}  // namespace roduvera::helper

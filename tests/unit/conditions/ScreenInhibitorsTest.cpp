// Keeping the screen on through the first service of the session that does:
// org.freedesktop.ScreenSaver, then GNOME's session manager.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaseName.h"
#include "ScreenInhibitors.h"

namespace roduvera {
namespace {

// How a fake service answers an inhibit call.
enum class Answers { cookie, absent, refuses };

// A scripted service that records what it is asked. It replies inside the call, or, with defer
// set, queues the reply until the test runs it from waiting.
class FakeInhibitor final : public ScreenInhibitor {
  public:
    FakeInhibitor(Answers answers, std::uint32_t cookie) : answers_(answers), cookie_(cookie) {}

    // A refusal has no flag of its own: the reply then holds no cookie and is not marked absent
    // either.
    void inhibit(const std::string& reason, Answer done) override {
        reasons.push_back(reason);
        Reply reply;
        if (answers_ == Answers::cookie) {
            reply.cookie = cookie_;
        }
        reply.absent = answers_ == Answers::absent;
        if (defer) {
            // The callback and the reply are captured by copy, because this runs after inhibit has
            // returned and its locals are gone.
            waiting.push_back([done, reply] { done(reply); });
        } else {
            done(reply);
        }
    }
    void uninhibit(std::uint32_t cookie) override { uninhibited.push_back(cookie); }

    bool defer = false;
    std::vector<std::function<void()>> waiting;
    std::vector<std::string> reasons;
    std::vector<std::uint32_t> uninhibited;

  private:
    Answers answers_;
    std::uint32_t cookie_;
};

constexpr const char* kReason = "it.ruvev.roduvera: keep the screen on while armed";

// The expected outcome for one pair of answers. offered is false only when both services are
// absent; a refusal still counts as an offer.
struct OrderCase {
    const char* what;
    Answers screenSaver;
    Answers gnome;
    std::size_t asked;                  // how many services were asked, in order
    std::optional<std::size_t> holder;  // the service whose cookie is held
    bool offered;
};

class FallbackOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FallbackOrder, AsksInTurnUntilOneHandsOutACookie) {
    const OrderCase& c = GetParam();
    // The cookies differ, 7 and 9, so the one held shows which service gave it.
    FakeInhibitor screenSaver(c.screenSaver, 7);
    FakeInhibitor gnome(c.gnome, 9);
    // The order of this list is the order of asking, and a position in it is what hold->service
    // refers to: 0 for the screen saver, 1 for the session manager.
    ScreenInhibitors inhibitors({&screenSaver, &gnome});
    std::optional<ScreenInhibitors::Result> result;
    inhibitors.inhibit(kReason, [&](const ScreenInhibitors::Result& r) { result = r; });

    // Neither fake defers here, so the result must be in before inhibit returns.
    ASSERT_TRUE(result);
    EXPECT_EQ(screenSaver.reasons, std::vector<std::string>{kReason});
    // asked counts both services and the first is asked in every case, so 1 means no call here and
    // 2 means one.
    EXPECT_EQ(gnome.reasons.size(), c.asked - 1);
    if (c.asked > 1) {
        EXPECT_EQ(gnome.reasons, std::vector<std::string>{kReason});
    }
    EXPECT_EQ(result->offered, c.offered);
    // Stops on a mismatch, as the lines below read the hold whenever a holder is expected.
    ASSERT_EQ(result->hold.has_value(), c.holder.has_value());
    if (c.holder) {
        EXPECT_EQ(result->hold->service, *c.holder);
        EXPECT_EQ(result->hold->cookie, *c.holder == 0 ? 7u : 9u);
    }
}

// Both ways of getting no cookie, absence and refusal, lead on to the next service. They differ
// only in offered when nothing is held in the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackOrder,
    ::testing::Values(
        OrderCase{"the screen saver holds it and the session manager is not asked", Answers::cookie,
                  Answers::cookie, 1, 0, true},
        OrderCase{"no screen saver: the session manager holds it", Answers::absent, Answers::cookie,
                  2, 1, true},
        OrderCase{"a screen saver that refuses: the session manager holds it", Answers::refuses,
                  Answers::cookie, 2, 1, true},
        OrderCase{"neither exists: nothing held and nothing offered", Answers::absent,
                  Answers::absent, 2, std::nullopt, false},
        OrderCase{"a refusing screen saver and no session manager: nothing held, but offered",
                  Answers::refuses, Answers::absent, 2, std::nullopt, true},
        OrderCase{"no screen saver and a refusing session manager: nothing held, but offered",
                  Answers::absent, Answers::refuses, 2, std::nullopt, true}),
    testing::caseName<OrderCase>);

// A cookie has meaning only to the service that issued it. The hold carries the position next to
// the cookie, so 9 goes back to the session manager and the screen saver hears nothing.
TEST(ScreenInhibitors, EndingAHoldAsksOnlyTheServiceThatHandedItOut) {
    FakeInhibitor screenSaver(Answers::absent, 7);
    FakeInhibitor gnome(Answers::cookie, 9);
    ScreenInhibitors inhibitors({&screenSaver, &gnome});
    std::optional<ScreenInhibitors::Result> result;
    inhibitors.inhibit(kReason, [&](const ScreenInhibitors::Result& r) { result = r; });
    ASSERT_TRUE(result && result->hold);
    inhibitors.uninhibit(*result->hold);
    EXPECT_TRUE(screenSaver.uninhibited.empty());
    EXPECT_EQ(gnome.uninhibited, std::vector<std::uint32_t>{9});
}

// The deferred reply leaves the request open after inhibit returns. Nothing may be asked or
// reported until then; running the reply carries the request on to the second service and to the
// one final answer.
TEST(ScreenInhibitors, TheNextServiceIsAskedOnlyOnceTheFirstHasAnswered) {
    FakeInhibitor screenSaver(Answers::absent, 7);
    FakeInhibitor gnome(Answers::cookie, 9);
    screenSaver.defer = true;
    ScreenInhibitors inhibitors({&screenSaver, &gnome});
    int answers = 0;
    inhibitors.inhibit(kReason, [&](const ScreenInhibitors::Result&) { ++answers; });
    EXPECT_TRUE(gnome.reasons.empty());
    EXPECT_EQ(answers, 0);
    screenSaver.waiting.front()();
    EXPECT_EQ(gnome.reasons.size(), 1u);
    EXPECT_EQ(answers, 1);
}

// The inhibitors are destroyed while the session manager still owes its reply. The late reply must
// not rely on the destroyed object, yet cookie 9 has to be returned, or the screen would be kept
// on with nobody left to end it. The caller's callback stays uncalled.
TEST(ScreenInhibitors, ACookieHandedOutAfterTheyHaveGoneIsGivenBack) {
    // Both fakes are declared outside the inner block, so they outlive the inhibitors and can
    // still take the cookie back.
    FakeInhibitor screenSaver(Answers::absent, 7);
    FakeInhibitor gnome(Answers::cookie, 9);
    screenSaver.defer = true;
    gnome.defer = true;
    int answers = 0;
    {
        ScreenInhibitors inhibitors({&screenSaver, &gnome});
        inhibitors.inhibit(kReason, [&](const ScreenInhibitors::Result&) { ++answers; });
        screenSaver.waiting.front()();  // absent: the session manager is asked next
    }
    ASSERT_EQ(gnome.waiting.size(), 1u);
    gnome.waiting.front()();
    EXPECT_EQ(gnome.uninhibited, std::vector<std::uint32_t>{9});
    EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace roduvera

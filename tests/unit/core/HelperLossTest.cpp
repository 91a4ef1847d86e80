// The helper going away while keep-awake is on: its sleep block went with it, so the
// application arms again on the helper that follows, or turns keep-awake off and says why.
#include <gtest/gtest.h>

#include "FakeControlBus.h"
#include "Harness.h"
#include "RemoteControl.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;
using namespace std::chrono_literals;

// These texts are compared whole with the log, the menu and the bus, so the dashes, curly
// apostrophes and ellipsis count: a change of wording in the application has to be made here too.
const std::string kLost = "[roduvera] helper stopped while on — arming its successor";
const std::string kBack = "[roduvera] helper back — keep-awake is held again";
const std::string kGone =
    "[roduvera] helper did not come back within 10 seconds — keep-awake is off";
const std::string kStoppedSentence = "Stopped because roduvera’s helper stopped.";
const std::string kReconnecting = "Reconnecting roduvera’s helper…";
const std::string kOnSentence = "On — you can close the lid";
const std::string kOffSentence = "Off — your laptop will sleep normally";

// Starts each test with keep-awake already on. A test that wants another answer from the helper
// sets it in its own body, after SetUp, so the first arming still succeeds and only the requests
// after the loss meet the new answer.
class HelperLoss : public ::testing::Test {
  protected:
    void SetUp() override {
        h.approvedBefore();
        h.launch();
        // Attached after launch, because it needs the delegate, and before arming, so that the bus
        // sees the change from off to on.
        remote = std::make_unique<RemoteControl>(*h.app, bus, h.queue, h.log);
        h.armNow();
        ASSERT_TRUE(h.app->armed());
        // Kept now because arming again opens another connection, after which back() is no longer
        // the one that armed.
        armedOn = h.helper.connections.back();
        requestsBefore = h.armRequests();
    }
    // The helper's bus name loses its owner: the connection that armed ends.
    void helperStops() {
        // Fails here if the application stopped listening for the loss, before the callback is
        // called.
        ASSERT_TRUE(armedOn->onInvalidated);
        armedOn->onInvalidated();
        // Runs what is ready without moving the clock, so a successor that answers at once has
        // already armed when this returns.
        h.queue.runReady();
    }
    // The arming requests sent since the helper stopped.
    std::vector<HelperCall> rearms() const {
        std::vector<HelperCall> out;
        std::size_t seen = 0;
        for (const auto& c : h.helper.calls) {
            // The count goes up only for arming requests, since && stops at the first false
            // operand. With requestsBefore at 1, the first arming gives 1 > 1 and is skipped, and
            // the second gives 2 > 1 and is kept.
            if (c.method == Method::SetDisableSleep && c.disable && ++seen > requestsBefore)
                out.push_back(c);
        }
        return out;
    }

    // Members are destroyed in reverse order, so remote goes before the bus and the harness it was
    // built on. Keep it declared after both.
    Harness h;
    FakeControlBus bus;
    std::unique_ptr<RemoteControl> remote;
    std::shared_ptr<FakeHelperTransport::Record> armedOn;
    std::size_t requestsBefore = 0;
};

TEST_F(HelperLoss, ASuccessorThatAnswersAtOnceHoldsTheBlockAgainWithoutAWindow) {
    helperStops();

    const auto again = rearms();
    ASSERT_EQ(again.size(), 1u) << "asked at once: the call itself starts the helper";
    // A higher number than that of the last call on the lost connection shows that the old one was
    // not used again.
    EXPECT_GT(again[0].connection, armedOn->calls.back().connection) << "on a fresh connection";
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, kOnSentence);
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Coloured);
    EXPECT_EQ(h.log.count(kLost), 1u);
    EXPECT_EQ(h.log.priorityOf(kLost), Log::Priority::warning);
    EXPECT_EQ(h.log.count(kBack), 1u);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.preparing.calls, std::vector<std::string>{"close"}) << "only arming's own close";
    // The false dates from before arming and the true from arming itself. A lapse during the loss
    // would add another false and true.
    EXPECT_EQ(bus.published, (std::vector<bool>{false, true})) << "on throughout";
    EXPECT_EQ(h.services.unregisters, 0) << "no re-registration";
}

// The successor comes after a while: each call that finds no helper is followed by another
// 0.6 s later, until one is held, within the 10 s it has.
struct ComebackCase {
    const char* name;
    int unreachableCalls;  // before the successor answers
};

class HelperComeback : public HelperLoss, public ::testing::WithParamInterface<ComebackCase> {};

TEST_P(HelperComeback, IsArmedAgainByTheFirstCallThatReachesIt) {
    int left = GetParam().unreachableCalls;
    h.helper.responder = [&left](const HelperCall& c) -> std::optional<HelperReply> {
        // Only arming requests use up a failure; other calls get ok and leave the count alone.
        if (c.method == Method::SetDisableSleep && c.disable && left > 0) {
            --left;
            return busError("The name is not activatable");
        }
        return okReply();
    };
    const auto lostAt = h.queue.now();
    helperStops();
    // The first call was already made inside helperStops, at 0 ms. If it failed, the menu shows
    // the reconnecting text until a retry succeeds, though the application still counts as armed.
    EXPECT_EQ(h.statusLine().title, GetParam().unreachableCalls > 0 ? kReconnecting : kOnSentence);
    EXPECT_TRUE(h.toggle().enabled) << "the user can still turn it off";
    // Twice the 10 s limit, so a surplus retry or a give-up timer left running would show in the
    // checks below.
    h.queue.advance(20s);

    const auto again = rearms();
    ASSERT_EQ(again.size(), static_cast<std::size_t>(GetParam().unreachableCalls) + 1);
    for (std::size_t i = 0; i < again.size(); ++i) {
        SCOPED_TRACE(i);
        // The first request goes out at the moment of the loss and the third, i = 2, 1200 ms after
        // it.
        EXPECT_EQ(again[i].at, lostAt + static_cast<int>(i) * 600ms);
    }
    EXPECT_LT(again.back().at - lostAt, 10s);
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, kOnSentence);
    EXPECT_EQ(h.log.count(kBack), 1u);
    EXPECT_EQ(h.log.count(kGone), 0u);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_TRUE(bus.on());
}

// The successor is reached after 0.6 s, 3 s and 9.6 s. Sixteen failures are the most that fit: a
// seventeenth would put the next call at 10.2 s, past the limit.
INSTANTIATE_TEST_SUITE_P(Successors, HelperComeback,
                         ::testing::Values(ComebackCase{"AtTheSecondCall", 1},
                                           ComebackCase{"AfterThreeSeconds", 5},
                                           ComebackCase{"JustInTime", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// No successor, or one that says no: keep-awake turns off with the reason of its own, and the
// menu, the icon and the command line's view follow.
struct GiveUpCase {
    const char* name;
    std::optional<HelperReply> successor;  // its answer to arming; none: it never answers
    // Zero means that the answer settles it inside helperStops, with no time passing.
    std::chrono::milliseconds offAfter;
    const char* alertText;
    const char* logLine;
};

class HelperGivenUp : public HelperLoss, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(HelperGivenUp, TurnsOffWithTheAlertAndTheReason) {
    h.answerSleepRequests(GetParam().successor);
    std::optional<std::chrono::milliseconds> alertAt;
    struct Seen {
        bool armed;
        std::string sentence;
        std::optional<StatusIcon> icon;
        bool published;
    };
    std::optional<Seen> seen;
    // The state is captured while the alert is being shown. Read after the test has run, it would
    // look the same even if keep-awake had turned off only after the alert.
    h.alerts.onShow = [&](const AlertSpec&) {
        alertAt = h.queue.now();
        seen = Seen{h.app->armed(), h.statusLine().title, h.statusBar.item->icon, bus.on()};
    };
    const auto lostAt = h.queue.now();
    helperStops();
    // Brackets the limit: at 9999 ms the application is still armed, and the next millisecond
    // turns it off. The cases with 0 ms are over already, and would give a step of -1 ms here.
    if (GetParam().offAfter > 0ms) {
        h.queue.advance(GetParam().offAfter - 1ms);
        EXPECT_TRUE(h.app->armed()) << "still waiting for the helper";
        h.queue.advance(1ms);
    }

    ASSERT_TRUE(alertAt.has_value());
    EXPECT_EQ(*alertAt - lostAt, GetParam().offAfter);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "roduvera turned off");
    EXPECT_EQ(h.alerts.shown[0].informative, GetParam().alertText);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->armed) << "off before the alert shows";
    EXPECT_EQ(seen->sentence, kOffSentence);
    EXPECT_EQ(seen->icon, StatusIcon::Template);
    EXPECT_FALSE(seen->published);
    EXPECT_EQ(bus.lastReason, kStoppedSentence);
    EXPECT_EQ(bus.turnedOffSignals, std::vector<std::string>{kStoppedSentence});
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(h.power.observers.live(), 0u);
    EXPECT_EQ(h.log.count(GetParam().logLine), 1u);
    EXPECT_EQ(h.log.priorityOf(GetParam().logLine), Log::Priority::warning);

    // A retry or timer that outlived the give-up would add a call or a second alert within this
    // minute.
    const std::size_t calls = h.helper.calls.size();
    h.queue.advance(1min);
    EXPECT_EQ(h.helper.calls.size(), calls) << "nothing more is asked";
    EXPECT_EQ(h.alerts.shown.size(), 1u);
}

// A bus error means no helper was reached, so it is retried until the 10 s run out, and silence is
// waited out equally long. A refusal or a failure comes from a helper that is there, so it ends
// the attempt at once and its words are added to the alert.
INSTANTIATE_TEST_SUITE_P(
    Successors, HelperGivenUp,
    ::testing::Values(
        GiveUpCase{"NeverComes", busError("The name is not activatable"), 10s,
                   "Stopped because roduvera’s helper stopped.", kGone.c_str()},
        GiveUpCase{"NeverAnswers", std::nullopt, 10s, "Stopped because roduvera’s helper stopped.",
                   kGone.c_str()},
        GiveUpCase{"RefusesThisSession", refusedReply(), 0ms,
                   "Stopped because roduvera’s helper stopped.\n\nKeep-awake can only be turned "
                   "on by the installed roduvera, run from an active desktop session on this "
                   "laptop. Start roduvera from the desktop you are logged in to (not over SSH, "
                   "and not from a session switched to the background), then try again.\n\nThe "
                   "helper said: “Only the roduvera application may use the roduvera helper”",
                   "[roduvera] helper came back but refused to arm: Only the roduvera "
                   "application may use the roduvera helper"},
        GiveUpCase{"FailsToArm", failedReply("logind refused the inhibitor"), 0ms,
                   "Stopped because roduvera’s helper stopped.\n\nThe helper said: “logind "
                   "refused the inhibitor”",
                   "[roduvera] helper came back but refused to arm: logind refused the "
                   "inhibitor"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperLoss, GivingUpClosesTheConnectionThatAsked) {
    h.answerSleepRequests(std::nullopt);
    helperStops();
    ASSERT_EQ(h.helper.pendingCount(), 1u);
    // Taken while the call is still pending, so the check below is about the connection that
    // asked.
    auto waiting = h.helper.connections.back();
    h.queue.advance(10s);
    ASSERT_FALSE(h.app->armed());
    EXPECT_FALSE(waiting->open) << "the connection that asked is closed, so nothing it got holds";
}

TEST_F(HelperLoss, TurningOffWhileArmingAgainEndsOffWithoutTheGiveUpAlert) {
    h.answerSleepRequests(std::nullopt);
    helperStops();
    ASSERT_EQ(h.statusLine().title, kReconnecting);

    // The application stays armed while it reconnects, so the same menu item turns it off.
    h.choose("Keep my laptop awake");  // off
    const auto disarmCalls = h.helper.count(Method::SetDisableSleep, false);
    EXPECT_EQ(disarmCalls, 1u);
    const HelperCall& disarm = h.helper.calls.back();
    EXPECT_EQ(disarm.connection, rearms().back().connection)
        << "after the arming on the same connection, so the helper undoes it in order";
    // Answered in the order sent. The late ok to the arming must not turn keep-awake on again.
    h.helper.answerOldest(okReply());  // the arming, late
    h.helper.answerOldest(okReply());  // the disarm
    h.queue.advance(20s);

    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, kOffSentence);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.log.count(kGone), 0u);
    EXPECT_EQ(bus.lastReason, "Stopped because you turned it off.");
    EXPECT_EQ(rearms().size(), 1u);
}

TEST_F(HelperLoss, ATurnOnWhileArmingAgainIsAnsweredOnceTheBlockIsHeld) {
    h.answerSleepRequests(std::nullopt);
    helperStops();
    // Empty means not answered yet, which a plain bool could not tell from a refusal.
    std::optional<bool> answer;
    bus.requests->turnOn(0s, [&answer](bool on, const std::string&) { answer = on; });
    h.queue.runReady();
    // armed() is true during the reconnection, so an answer based on it alone would come too
    // early.
    EXPECT_FALSE(answer.has_value()) << "nothing holds the laptop awake yet";

    h.helper.answerOldest(okReply());
    h.queue.runReady();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
}

TEST_F(HelperLoss, AGuardTrippingWhileArmingAgainTurnsOffOnce) {
    h.answerSleepRequests(std::nullopt);
    helperStops();
    // The guard turns keep-awake off while the arming request is still pending.
    h.thermal.change(3);
    h.queue.runReady();
    EXPECT_FALSE(h.app->armed());
    h.helper.answerOldest(okReply());  // the arming, late
    // Passes the 10 s limit: a give-up still scheduled would bring a second alert.
    h.queue.advance(20s);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].informative, "Stopped because your laptop was getting too warm.");
    EXPECT_EQ(h.log.count(kGone), 0u);
}

// Builds its own harness, because the fixture would leave keep-awake on.
TEST(HelperLossWhileOff, SendsNothing) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    // The second choice of the same item turns it off, so the connection lost below no longer
    // holds a block.
    h.choose("Keep my laptop awake");  // off again
    const std::size_t calls = h.helper.calls.size();
    h.helper.connections.back()->onInvalidated();
    h.queue.advance(20s);
    EXPECT_EQ(h.helper.calls.size(), calls);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.log.count(kLost), 0u);
}

}  // namespace
}  // namespace roduvera::testing

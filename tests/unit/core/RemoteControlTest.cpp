#include <gtest/gtest.h>

#include "FakeControlBus.h"
#include "Harness.h"
#include "RemoteControl.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;
using namespace std::chrono_literals;

struct Answer {
    bool on;
    std::string reason;
};

class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
        h.approvedBefore();
        h.launch();
        remote = std::make_unique<RemoteControl>(*h.app, bus, h.queue, h.log);
    }

    // A request's answer, once it has come.
    std::shared_ptr<std::optional<Answer>> ask(
        const std::function<void(ControlRequests&, ControlRequests::Answer)>& request) {
        auto answer = std::make_shared<std::optional<Answer>>();
        request(*bus.requests, [answer](bool on, const std::string& reason) {
            *answer = Answer{on, reason};
        });
        h.queue.runReady();
        return answer;
    }
    std::shared_ptr<std::optional<Answer>> turnOn(std::chrono::seconds limit = 0s) {
        return ask([limit](ControlRequests& r, auto a) { r.turnOn(limit, std::move(a)); });
    }
    std::shared_ptr<std::optional<Answer>> hold(const std::string& client,
                                                std::chrono::seconds limit = 0s) {
        return ask([&](ControlRequests& r, auto a) { r.hold(client, limit, std::move(a)); });
    }
    void release(const std::string& client) {
        bus.requests->release(client);
        h.queue.runReady();
    }
    // Whether the turn-off has been answered.
    std::shared_ptr<bool> turnOff() {
        auto done = std::make_shared<bool>(false);
        bus.requests->turnOff([done] { *done = true; });
        h.queue.runReady();
        return done;
    }
    std::size_t disarms() const { return h.helper.count(Method::SetDisableSleep, false); }

    Harness h;
    FakeControlBus bus;
    std::unique_ptr<RemoteControl> remote;
};

TEST_F(Remote, TurnOnTakesTheMenusPathAndAnswersOnceArmed) {
    ASSERT_NE(bus.requests, nullptr) << "serves from the start";
    EXPECT_FALSE(bus.on());
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    auto answer = turnOn();
    EXPECT_FALSE(answer->has_value()) << "no answer before the helper's";

    h.helper.answerOldest(okReply());
    h.queue.runReady();
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->on);
    EXPECT_EQ((*answer)->reason, "");
    EXPECT_TRUE(h.app->armed());
    EXPECT_TRUE(bus.on());
    EXPECT_EQ(h.statusLine().title, "On — you can close the lid");

    // Already on: answered at once, nothing sent.
    const std::size_t requests = h.armRequests();
    EXPECT_TRUE((*turnOn())->on);
    EXPECT_EQ(h.armRequests(), requests);
}

// Where the menu shows an alert, the command line gets its text instead and no alert shows.
struct RefusalCase {
    const char* name;
    std::function<void(Harness&)> arrange;
    const char* reason;
    const char* logLine;  // the menu path's own log line, kept
};

class RemoteRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RemoteRefusal, AnswersTheRefusalsTextInsteadOfAnAlert) {
    Harness h;
    h.approvedBefore();
    GetParam().arrange(h);
    h.launch();
    FakeControlBus bus;
    RemoteControl remote(*h.app, bus, h.queue, h.log);

    std::optional<Answer> answer;
    bus.requests->turnOn(0s, [&](bool on, const std::string& r) { answer = Answer{on, r}; });
    h.queue.advance(10min);  // recovery, where it runs, to its end

    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->on);
    EXPECT_EQ(answer->reason, GetParam().reason);
    EXPECT_TRUE(h.alerts.shown.empty());
    if (*GetParam().logLine != '\0') {
        EXPECT_EQ(h.log.count(GetParam().logLine), 1u);
    }
    EXPECT_FALSE(h.app->armed());
    EXPECT_FALSE(bus.on());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RemoteRefusal,
    ::testing::Values(
        RefusalCase{
            "OnBattery", [](Harness& h) { h.power.current = FakePowerSource::battery(80); },
            "Your laptop is on battery. Plug it in, or turn on “Keep going on battery "
            "power” in Settings.",
            "[roduvera] Can’t turn on yet: Your laptop is on battery. Plug it in, or turn on "
            "“Keep going on battery power” in Settings."},
        RefusalCase{"HelperRefused",
                    [](Harness& h) { h.answerSleepRequests(failedReply("failed to run pmset")); },
                    "failed to run pmset", "[roduvera] Couldn’t turn on: failed to run pmset"},
        RefusalCase{"HelperRefusesThisSession",
                    [](Harness& h) { h.answerSleepRequests(refusedReply()); },
                    "roduvera’s helper refused this session (“Only the roduvera application may "
                    "use the roduvera helper”) — start roduvera from an active local desktop "
                    "session",
                    "[roduvera] roduvera’s helper refused this session: Only the roduvera "
                    "application may use the roduvera helper"},
        RefusalCase{"HelperNeverReachable", [](Harness& h) { h.answerSleepRequests(busError()); },
                    "roduvera couldn’t start its helper", ""},
        RefusalCase{"MustInstall", [](Harness& h) { h.executable.path = "/home/u/roduvera"; },
                    "Install roduvera from its package", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteOnboarding, NotApprovedOpensOnboardingAndAnswersWithTheSetupSentence) {
    Harness h;  // first run, helper not enabled
    h.services.currentStatus = ServiceStatus::notRegistered;
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;
    h.launch();
    FakeControlBus bus;
    RemoteControl remote(*h.app, bus, h.queue, h.log);
    const int shownBefore = h.onboarding.shows;
    h.services.currentStatus = ServiceStatus::notRegistered;

    std::optional<Answer> answer;
    bus.requests->turnOn(0s, [&](bool on, const std::string& r) { answer = Answer{on, r}; });
    h.queue.runReady();

    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->on);
    EXPECT_EQ(answer->reason, "Finish the one-time setup to begin");
    EXPECT_EQ(h.onboarding.shows, shownBefore + 1) << "the menu's path: onboarding opens";
    EXPECT_EQ(h.armRequests(), 0u);
}

TEST(RemoteWhileHot, ArmingThatEndsAtOnceForTheHeatAnswersWithItsSentence) {
    Harness h;
    h.approvedBefore();
    h.thermal.level = 2;
    h.launch();
    FakeControlBus bus;
    RemoteControl remote(*h.app, bus, h.queue, h.log);

    std::optional<Answer> answer;
    bus.requests->hold(":1.7", 0s, [&](bool on, const std::string& r) { answer = Answer{on, r}; });
    h.queue.runReady();

    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->on) << "run must not start its command";
    EXPECT_EQ(answer->reason, "Stopped because your laptop was getting too warm.");
    EXPECT_EQ(bus.turnedOffSignals,
              std::vector<std::string>{"Stopped because your laptop was getting too warm."});
    EXPECT_FALSE(bus.on());
    EXPECT_FALSE(h.app->armed());
}

TEST_F(Remote, ATimeLimitTurnsOffByItselfWithOneLogLine) {
    EXPECT_TRUE((*turnOn(2h))->on);
    h.queue.advance(2h - 1s);
    EXPECT_TRUE(h.app->armed());
    h.queue.advance(1s);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.log.count("[roduvera] time is up — turning keep-awake off"), 1u);
    EXPECT_EQ(bus.lastReason, "Stopped because the time was up.");
    EXPECT_TRUE(bus.turnedOffSignals.empty()) << "no guard";
    EXPECT_TRUE(h.alerts.shown.empty());
}

TEST_F(Remote, ALimitEndsWithTheTurnOnItBelongsTo) {
    turnOn(90min);
    turnOff();  // turned off before the time is up...
    turnOn();   // ...and on again without a limit
    h.queue.advance(3h);
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(h.log.count("[roduvera] time is up — turning keep-awake off"), 0u);

    turnOn(1h);  // a new limit replaces no limit; a later plain turn-on drops it again
    turnOn();
    h.queue.advance(2h);
    EXPECT_TRUE(h.app->armed());
}

TEST_F(Remote, AHoldTurnsOnAndItsEndTurnsOffAgain) {
    EXPECT_TRUE((*hold(":1.7"))->on);
    EXPECT_TRUE(h.app->armed());
    release(":1.7");
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(bus.lastReason, "Stopped because the command it was kept on for ended.");
}

TEST_F(Remote, KeepAwakeOnBeforeAHoldStaysOnAfterIt) {
    h.armNow();
    EXPECT_TRUE((*hold(":1.7"))->on);
    release(":1.7");
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(disarms(), 0u);
}

TEST_F(Remote, OverlappingHoldsStayOnUntilTheLastEnds) {
    hold(":1.7");
    hold(":1.8");  // was already on, but by a hold
    release(":1.7");
    EXPECT_TRUE(h.app->armed());
    release(":1.8");
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(disarms(), 1u);
}

TEST_F(Remote, AClientLeavingTheBusEndsItsHold) {
    hold(":1.7");
    hold(":1.8");
    bus.leave(":1.8");  // crashed
    h.queue.runReady();
    EXPECT_TRUE(h.app->armed());
    bus.leave(":1.7");
    h.queue.runReady();
    EXPECT_FALSE(h.app->armed());
}

TEST_F(Remote, AClientGoneWhileArmingStillTurnsOffAfterwards) {
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    auto answer = hold(":1.7");
    bus.leave(":1.7");
    h.queue.runReady();
    h.helper.answerOldest(okReply());
    h.queue.runReady();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep, false), 1u) << "nobody holds it any more";
}

TEST_F(Remote, ARunStartingWhileTheLastOnesTurnOffIsUnderWayTurnsOnAgain) {
    hold(":1.7");
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    release(":1.7");  // its turn-off waits for the helper
    auto answer = hold(":1.8");
    EXPECT_FALSE(answer->has_value()) << "not on: on its way off";

    h.helper.answerOldest(okReply());  // the turn-off
    h.queue.runReady();
    EXPECT_FALSE(answer->has_value());
    h.helper.answerOldest(okReply());  // the new turn-on
    h.queue.runReady();
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->on);
    EXPECT_TRUE(h.app->armed());

    h.helper.responder = [](const HelperCall&) { return okReply(); };
    release(":1.8");
    EXPECT_FALSE(h.app->armed()) << "the second run turned it on, so its end turns it off";
}

TEST_F(Remote, ARefusedHoldIsNotKept) {
    h.power.current = FakePowerSource::battery(80);
    auto answer = hold(":1.7");
    EXPECT_FALSE((*answer)->on);
    h.power.current = FakePowerSource::mains(80);
    h.armNow();
    release(":1.7");  // the refused hold has no say
    EXPECT_TRUE(h.app->armed());
}

TEST_F(Remote, AHoldsTimeLimitEndsTheHoldBecauseTheTimeWasUp) {
    hold(":1.7", 30min);
    h.queue.advance(30min);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(bus.lastReason, "Stopped because the time was up.");
}

TEST_F(Remote, AHoldsTimeLimitLeavesItOnWhileAnotherHoldsIt) {
    hold(":1.7", 30min);
    hold(":1.8");
    h.queue.advance(30min);
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(bus.state.holds, 1u);
    release(":1.8");
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(bus.lastReason, "Stopped because the command it was kept on for ended.");
}

// Limits far past what an int of milliseconds holds (2³¹ ms is about 596 h): the longest the
// command line takes (366 days) and the longest the bus carries (2³² − 1 seconds).
struct LongLimitCase {
    const char* name;
    std::chrono::seconds limit;
    bool byHold;
};

// Keep-awake that comes on and goes off at once, so time can pass in long steps (the real
// delegate polls the lid every second while on).
class InstantSwitch final : public KeepAwakeSwitch {
  public:
    bool isOn() const override { return on_; }
    void turnOn(Answer answer) override {
        set(true);
        answer(true, {});
    }
    void turnOff(std::function<void()> done) override {
        set(false);
        done();
    }
    void observe(Observer observer) override { observer_ = std::move(observer); }

  private:
    void set(bool on) {
        if (on_ != on) {
            on_ = on;
            if (observer_) {
                observer_(on, {});
            }
        }
    }
    bool on_ = false;
    Observer observer_;
};

class RemoteLongLimit : public ::testing::TestWithParam<LongLimitCase> {
  protected:
    ManualQueue queue;
    RecordingLog log;
    InstantSwitch keepAwake;
    FakeControlBus bus;
    RemoteControl remote{keepAwake, bus, queue, log};
};

TEST_P(RemoteLongLimit, EndsToTheSecond) {
    const auto& c = GetParam();
    const auto ignore = [](bool, const std::string&) {};
    if (c.byHold) {
        bus.requests->hold(":1.7", c.limit, ignore);
    } else {
        bus.requests->turnOn(c.limit, ignore);
    }
    ASSERT_TRUE(keepAwake.isOn());
    EXPECT_EQ(bus.state.offAt, queue.monotonicNow() + c.limit);
    queue.advance(c.limit - 1s);
    EXPECT_TRUE(keepAwake.isOn()) << "a second early";
    queue.advance(1s);
    EXPECT_FALSE(keepAwake.isOn());
    EXPECT_EQ(bus.lastReason, "Stopped because the time was up.");
}

INSTANTIATE_TEST_SUITE_P(Limits, RemoteLongLimit,
                         ::testing::Values(LongLimitCase{"Hours597", 597h, false},
                                           LongLimitCase{"Days366", 8784h, false},
                                           LongLimitCase{"LongestBusSeconds",
                                                         std::chrono::seconds(4294967295LL), false},
                                           LongLimitCase{"HoldDays366", 8784h, true},
                                           LongLimitCase{"HoldLongestBusSeconds",
                                                         std::chrono::seconds(4294967295LL), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the bus publishes as the time left: the latest the limits let keep-awake stay on.
class RemoteTimeLeft;
struct TimeLeftCase {
    const char* name;
    std::function<void(RemoteTimeLeft&)> arrange;
    std::optional<std::chrono::seconds> left;  // none: nothing limits it
    std::uint32_t holds;
};

class RemoteTimeLeft : public Remote, public ::testing::WithParamInterface<TimeLeftCase> {
  public:
    using Remote::hold;
    using Remote::turnOn;
    void advance(std::chrono::milliseconds by) { h.queue.advance(by); }
};

TEST_P(RemoteTimeLeft, IsTheLatestTheLimitsAllow) {
    const auto start = h.queue.monotonicNow();
    GetParam().arrange(*this);
    EXPECT_TRUE(h.app->armed());
    const auto left = GetParam().left;
    EXPECT_EQ(bus.state.offAt, left ? std::optional(start + *left) : std::nullopt);
    EXPECT_EQ(bus.state.holds, GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    States, RemoteTimeLeft,
    ::testing::Values(
        TimeLeftCase{"OnWithoutLimit", [](RemoteTimeLeft& t) { t.turnOn(); }, std::nullopt, 0},
        TimeLeftCase{"OnFor", [](RemoteTimeLeft& t) { t.turnOn(90min); }, 90min, 0},
        TimeLeftCase{"OnForSomeTimeAgo",
                     [](RemoteTimeLeft& t) {
                         t.turnOn(90min);
                         t.advance(30min);
                     },
                     90min, 0},
        TimeLeftCase{"HoldWithLimit", [](RemoteTimeLeft& t) { t.hold(":1.7", 30min); }, 30min, 1},
        TimeLeftCase{"HoldWithoutLimit", [](RemoteTimeLeft& t) { t.hold(":1.7"); }, std::nullopt,
                     1},
        TimeLeftCase{"HoldsTheLastOfThem",
                     [](RemoteTimeLeft& t) {
                         t.hold(":1.7", 30min);
                         t.hold(":1.8", 2h);
                     },
                     2h, 2},
        TimeLeftCase{"OneHoldWithoutLimitOutlastsTheOthers",
                     [](RemoteTimeLeft& t) {
                         t.hold(":1.7", 30min);
                         t.hold(":1.8");
                     },
                     std::nullopt, 2},
        TimeLeftCase{"OnForOutlastsAShorterHold",
                     [](RemoteTimeLeft& t) {
                         t.turnOn(1h);
                         t.hold(":1.7", 30min);
                     },
                     1h, 1},
        TimeLeftCase{"ALongerHoldOutlastsOnFor",
                     [](RemoteTimeLeft& t) {
                         t.turnOn(1h);
                         t.hold(":1.7", 3h);
                     },
                     3h, 1},
        TimeLeftCase{"OnWithoutLimitOutlastsHolds",
                     [](RemoteTimeLeft& t) {
                         t.turnOn();
                         t.hold(":1.7", 30min);
                     },
                     std::nullopt, 1},
        TimeLeftCase{"TimeUpWhileHeldWaitsForTheHoldsLimit",
                     [](RemoteTimeLeft& t) {
                         t.turnOn(1h);
                         t.hold(":1.7", 2h);
                         t.advance(1h);
                     },
                     2h, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Remote, OffPublishesNoHoldsAndNoTimeLeft) {
    hold(":1.7", 30min);
    bus.requests->turnOff([] {});
    h.queue.runReady();
    EXPECT_FALSE(bus.state.on);
    EXPECT_EQ(bus.state.holds, 0u) << "the command runs on, holding nothing";
    EXPECT_EQ(bus.state.offAt, std::nullopt);
    EXPECT_EQ(bus.lastReason, "Stopped because you turned it off.");
}

TEST_F(Remote, ATimeLimitUpWhileHeldWaitsForTheLastHold) {
    turnOn(1h);
    hold(":1.7");
    h.queue.advance(1h);
    EXPECT_TRUE(h.app->armed()) << "the command still runs";
    release(":1.7");
    EXPECT_FALSE(h.app->armed());
}

TEST_F(Remote, AGuardTurningOffSignalsTheAlertsSentenceAndHoldsGoOn) {
    hold(":1.7");
    h.thermal.change(2);
    h.queue.runReady();
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(bus.turnedOffSignals,
              std::vector<std::string>{"Stopped because your laptop was getting too warm."});
    EXPECT_EQ(bus.lastReason, "Stopped because your laptop was getting too warm.");
    EXPECT_FALSE(bus.on());
    ASSERT_EQ(h.alerts.shown.size(), 1u) << "the tray still alerts";

    // Cooled down and turned on again by hand while the command runs: its end leaves it on.
    h.thermal.change(0);
    h.armNow();
    release(":1.7");
    EXPECT_TRUE(h.app->armed());
}

TEST_F(Remote, TurnOffTakesTheMenusPathAndIsRecordedAsByHand) {
    turnOn();
    EXPECT_TRUE(*turnOff());
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(bus.lastReason, "Stopped because you turned it off.");
    EXPECT_TRUE(bus.turnedOffSignals.empty());
    EXPECT_EQ(bus.published, (std::vector<bool>{false, true, false}));
}

TEST_F(Remote, TurnOffIsAnsweredOnceKeepAwakeIsOff) {
    turnOn();
    h.answerSleepRequests(std::nullopt);  // the disarm waits for the helper
    auto done = turnOff();
    EXPECT_FALSE(*done) << "still on: the helper has not let go yet";
    EXPECT_TRUE(h.app->armed());

    h.helper.answerOldest(okReply());
    h.queue.runReady();
    EXPECT_TRUE(*done);
    EXPECT_FALSE(h.app->armed());
    EXPECT_FALSE(bus.on());
}

TEST_F(Remote, TurnOffWhileOffIsAnsweredAtOnce) {
    const std::size_t calls = h.helper.calls.size();
    EXPECT_TRUE(*turnOff());
    EXPECT_EQ(h.helper.calls.size(), calls);
}

// An off while keep-awake is still coming on wins: the waiting turn-on is answered off, and
// the helper's late yes is taken back at once.
TEST_F(Remote, TurnOffWhileArmingWinsAndTheLateYesIsGivenBack) {
    h.answerSleepRequests(std::nullopt);
    auto on = turnOn();
    ASSERT_FALSE(on->has_value());

    EXPECT_TRUE(*turnOff()) << "nothing is held yet, so it is off already";
    ASSERT_TRUE(on->has_value());
    EXPECT_FALSE((*on)->on);
    EXPECT_EQ((*on)->reason, "keep-awake was turned off before it came on");

    h.helper.answerOldest(okReply());  // the arming, late
    h.queue.runReady();
    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(disarms(), 1u) << "the helper is told to let the laptop sleep again";
    EXPECT_EQ(h.log.count("[roduvera] the helper confirmed an arming that was called off — "
                          "letting the laptop sleep again"),
              1u);
    EXPECT_FALSE(bus.on());
    EXPECT_EQ(bus.published, std::vector<bool>{false}) << "never on";
}

TEST_F(Remote, ATurnOnAfterAnOffWhileArmingWaitsForTheSameRequest) {
    h.answerSleepRequests(std::nullopt);
    turnOn();
    turnOff();
    auto again = turnOn();
    EXPECT_EQ(h.armRequests(), 1u) << "the request under way is wanted again, not sent twice";

    h.helper.answerOldest(okReply());
    h.queue.runReady();
    ASSERT_TRUE(again->has_value());
    EXPECT_TRUE((*again)->on);
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(disarms(), 0u);
}

TEST_F(Remote, TurnOffDuringRecoveryEndsItOff) {
    h.answerSleepRequests(busError());
    auto on = turnOn();
    ASSERT_TRUE(h.app->isRecovering());
    h.answerSleepRequests(std::nullopt);
    h.queue.advance(700ms);  // an attempt is under way
    ASSERT_EQ(h.helper.pendingCount(), 1u);

    EXPECT_TRUE(*turnOff());
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_FALSE(h.preparing.visible);
    ASSERT_TRUE(on->has_value());
    EXPECT_FALSE((*on)->on);
    EXPECT_EQ((*on)->reason, "keep-awake was turned off before it came on");
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");

    h.helper.answerOldest(okReply());  // the attempt, late
    h.queue.advance(10min);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(disarms(), 1u) << "its yes is given back";
    EXPECT_EQ(h.armRequests(), 2u) << "no attempt after the turn-off";
}

// A turn-on asked for on its own while a command's hold is arming outlasts the command.
TEST_F(Remote, ATurnOnDuringAHoldsArmingOutlastsTheHold) {
    h.answerSleepRequests(std::nullopt);
    auto held = hold(":1.7");
    auto on = turnOn();
    EXPECT_EQ(h.armRequests(), 1u);
    h.helper.answerOldest(okReply());
    h.queue.runReady();
    ASSERT_TRUE(held->has_value() && on->has_value());
    EXPECT_TRUE((*held)->on);
    EXPECT_TRUE((*on)->on);

    release(":1.7");
    EXPECT_TRUE(h.app->armed()) << "the plain turn-on keeps it on";
    EXPECT_EQ(disarms(), 0u);
}

TEST_F(Remote, ConcurrentTurnOnsShareOneArmingRequest) {
    h.helper.responder = [](const HelperCall&) { return std::nullopt; };
    auto first = turnOn();
    auto second = hold(":1.7");
    EXPECT_EQ(h.armRequests(), 1u);
    h.helper.answerOldest(okReply());
    h.queue.runReady();
    EXPECT_TRUE((*first)->on);
    EXPECT_TRUE((*second)->on);
}

TEST_F(Remote, OnceUninstallIsConfirmedNothingArms) {
    h.answerSleepRequests(std::nullopt);
    auto waiting = turnOn();  // its arming request never answers
    std::shared_ptr<std::optional<Answer>> during;
    h.alerts.onShow = [&](const AlertSpec& alert) {
        if (alert.message == "roduvera removed") {
            during = turnOn();  // while the process winds down
        }
    };
    h.choose("Uninstall roduvera…");

    ASSERT_TRUE(waiting->has_value());
    EXPECT_FALSE((*waiting)->on);
    ASSERT_TRUE(during && during->has_value());
    EXPECT_FALSE((*during)->on);
    EXPECT_EQ((*during)->reason, "roduvera removed");
    EXPECT_EQ(h.armRequests(), 1u) << "only the request from before the uninstall";
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(bus.lastReason, "") << "it was never on, so it never turned off";
}

}  // namespace
}  // namespace roduvera::testing

#include <gtest/gtest.h>

#include <algorithm>

#include "Harness.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;
using namespace std::chrono_literals;

const std::string kRecoveryStarts = "[roduvera] helper unreachable — reconnecting";
const std::string kWarmUpStarts =
    "[roduvera] approved helper unreachable at launch — warming up in the background";
const std::string kWarmedUp = "[roduvera] helper warmed up and ready";

std::string roundLine(int n) {
    return "[roduvera] reconnect round (" + std::to_string(n) + " remaining) — reload + poll";
}

// The arming requests sent after the first one, which found the helper unreachable.
std::vector<HelperCall> recoveryRequests(const Harness& h) {
    std::vector<HelperCall> out;
    bool first = true;
    for (const auto& c : h.helper.calls) {
        if (c.method != Method::SetDisableSleep || !c.disable)
            continue;
        if (first) {
            first = false;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// A helper that answers its version (so no warm-up runs) and whose arming answer is decided
// by the number of the arming request: 1 is the user's own, 2 the first recovery attempt.
struct ScriptedHelper {
    std::function<std::optional<HelperReply>(int)> armingAnswer;
    int armings = 0;
    FakeHelperTransport::Responder responder() {
        return [this](const HelperCall& c) -> std::optional<HelperReply> {
            if (c.method == Method::SetDisableSleep && c.disable)
                return armingAnswer(++armings);
            return okReply();
        };
    }
};

class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        h.approvedBefore();
        script.armingAnswer = [](int) { return busError(); };
        h.helper.responder = script.responder();
        h.launch();
    }
    // Arms through the menu; the first answer is unreachable, so recovery starts.
    void armIntoRecovery() {
        h.armNow();
        ASSERT_TRUE(h.app->isRecovering());
    }
    Harness h;
    ScriptedHelper script;
};

TEST_F(Recovery, AnUnreachableHelperThroughoutEndsInTheFailureFaceAfter72Attempts) {
    const auto armedAt = h.queue.now();
    const std::size_t delaysBefore = h.queue.delaysRequested().size();
    armIntoRecovery();
    EXPECT_EQ(h.preparing.calls, std::vector<std::string>{"showPreparing"});
    EXPECT_EQ(h.statusLine().title, "Reconnecting roduvera’s helper…");
    EXPECT_FALSE(h.toggle().enabled);

    h.queue.advance(10min);

    const auto requests = recoveryRequests(h);
    ASSERT_EQ(requests.size(), 72u);
    // A 0.6 s pause before each attempt, on a fresh connection each time.
    EXPECT_EQ(requests[0].at, armedAt + 600ms);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].at - requests[i - 1].at, 600ms);
        EXPECT_NE(requests[i].connection, requests[i - 1].connection);
    }
    // Besides the pauses, only the bound on the whole recovery is scheduled.
    const auto& delays = h.queue.delaysRequested();
    const std::vector<std::chrono::milliseconds> scheduled(
        delays.begin() + static_cast<long>(delaysBefore), delays.end());
    EXPECT_EQ(std::count(scheduled.begin(), scheduled.end(), 600ms), 72);
    EXPECT_EQ(std::count(scheduled.begin(), scheduled.end(), 2min), 1);
    EXPECT_EQ(scheduled.size(), 73u);
    // Each earlier connection was closed before the next attempt went out.
    EXPECT_GE(h.helper.closed, 72);

    // Three rounds, logged 3, 2, 1, each re-registering the daemon.
    std::vector<std::string> rounds;
    for (const auto& l : h.log.lines) {
        if (l.starts_with("[roduvera] reconnect round"))
            rounds.push_back(l);
    }
    EXPECT_EQ(rounds, (std::vector<std::string>{roundLine(3), roundLine(2), roundLine(1)}));
    EXPECT_EQ(h.log.count(kRecoveryStarts), 1u);
    EXPECT_EQ(h.services.unregisters, 3);
    EXPECT_EQ(h.services.registers, 3);
    EXPECT_EQ(h.log.count("[roduvera] reload: re-registered, status=1"), 3u);

    // The failure face, and the menu back to its normal texts.
    EXPECT_EQ(h.preparing.calls.back(), "showFailed");
    EXPECT_EQ(h.preparing.face(), FakePreparingWindow::Face::Failed);
    EXPECT_TRUE(h.preparing.visible);
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
    EXPECT_TRUE(h.toggle().enabled);
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.queue.pending(), 0u) << "nothing is left scheduled";
}

struct MoveCase {
    const char* name;
    const char* pathAtFailure;
    const char* face;
};

class RecoveryFailureFace : public ::testing::TestWithParam<MoveCase> {};

TEST_P(RecoveryFailureFace, AsksToMoveTheAppWhenItNoLongerLivesInAnApplicationsFolder) {
    Harness h;
    h.approvedBefore();
    h.answerSleepRequests(busError());
    h.launch();
    h.armNow();
    h.executable.path = GetParam().pathAtFailure;  // moved while running
    h.queue.advance(10min);
    EXPECT_EQ(h.preparing.calls.back(), GetParam().face);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, RecoveryFailureFace,
    ::testing::Values(MoveCase{"StillInstalled", "/usr/bin/roduvera", "showFailed"},
                      MoveCase{"MovedHome", "/home/u/roduvera", "showFailedNeedsMove"},
                      // The disk-image wording is only chosen at launch.
                      MoveCase{"MovedToMedia", "/media/u/roduvera", "showFailedNeedsMove"}),
    [](const auto& info) { return std::string(info.param.name); });

class RecoverySuccess : public ::testing::TestWithParam<int> {};

TEST_P(RecoverySuccess, AtAnyAttemptTurnsOnWithoutFurtherReRegistration) {
    const int k = GetParam();  // the recovery attempt that succeeds, from 1 to 72
    Harness h;
    h.approvedBefore();
    ScriptedHelper script;
    script.armingAnswer = [k](int n) -> std::optional<HelperReply> {
        return n - 1 == k ? okReply() : busError();
    };
    h.helper.responder = script.responder();
    h.launch();
    h.armNow();

    h.queue.advance(10min);

    EXPECT_TRUE(h.app->armed());
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_EQ(recoveryRequests(h).size(), static_cast<std::size_t>(k));
    EXPECT_EQ(h.services.unregisters, (k + 23) / 24) << "one reload per round begun";
    EXPECT_EQ(h.preparing.calls.back(), "close");
    EXPECT_FALSE(h.preparing.visible);
    EXPECT_EQ(h.statusLine().title, "On — you can close the lid");
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Coloured);
    EXPECT_TRUE(h.defaults.boolForKey(kHelperApprovedOnce));
    EXPECT_TRUE(h.alerts.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Attempts, RecoverySuccess, ::testing::Values(1, 2, 24, 25, 48, 49, 72));

TEST_F(Recovery, CancelDuringThePauseSendsNothingMore) {
    armIntoRecovery();
    h.queue.advance(300ms);

    h.preparing.model().onCancel();
    h.queue.advance(10min);

    EXPECT_TRUE(recoveryRequests(h).empty());
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_FALSE(h.preparing.visible);
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
    EXPECT_TRUE(h.toggle().enabled);
}

// The reply is not followed, but a yes is given back: the helper would otherwise hold the
// block for a connection the application keeps, with the menu showing Off.
TEST_F(Recovery, CancelWhileARequestIsOutstandingGivesItsLateYesBack) {
    script.armingAnswer = [](int n) -> std::optional<HelperReply> {
        if (n == 1)
            return busError();
        return std::nullopt;  // the recovery attempt hangs
    };
    armIntoRecovery();
    h.queue.advance(600ms);
    ASSERT_EQ(h.helper.pendingCount(), 1u);

    h.preparing.model().onCancel();
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep, false), 0u);
    h.helper.answerOldest(okReply());
    h.queue.advance(10min);

    EXPECT_FALSE(h.app->armed());
    EXPECT_TRUE(h.assertions.held.empty());
    EXPECT_EQ(recoveryRequests(h).size(), 1u);
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Template);
    ASSERT_EQ(h.helper.count(Method::SetDisableSleep, false), 1u);
    EXPECT_EQ(h.helper.calls.back().connection, recoveryRequests(h).back().connection)
        << "on the connection the yes came on";
}

// A helper that takes every call and answers none, or each only when the bus gives up on it
// (25 s), would keep the waiting face up for the whole schedule: recovery ends after two
// minutes with the failure face, as when the attempts run out.
struct SilentCase {
    const char* name;
    std::optional<std::chrono::milliseconds> busGivesUpAfter;  // none: never
};

class RecoveryBound : public ::testing::TestWithParam<SilentCase> {};

TEST_P(RecoveryBound, ASilentHelperEndsInTheFailureFaceAfterTwoMinutes) {
    Harness h;
    h.approvedBefore();
    ScriptedHelper script;
    script.armingAnswer = [](int n) -> std::optional<HelperReply> {
        if (n == 1)
            return busError();
        return std::nullopt;
    };
    h.helper.responder = script.responder();
    h.launch();
    std::unique_ptr<Subscription> bus;
    if (auto after = GetParam().busGivesUpAfter) {
        bus = h.queue.every(*after, [&h] {
            if (h.helper.pendingCount() > 0)
                h.helper.answerOldest(busError("Did not receive a reply."));
        });
    }
    const auto startedAt = h.queue.now();
    h.armNow();
    ASSERT_TRUE(h.app->isRecovering());

    h.queue.advance(2min - 1ms);
    EXPECT_TRUE(h.app->isRecovering());
    EXPECT_EQ(h.preparing.face(), FakePreparingWindow::Face::Waiting);
    h.queue.advance(1ms);

    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_EQ(h.preparing.calls.back(), "showFailed");
    EXPECT_TRUE(h.preparing.visible);
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
    EXPECT_TRUE(h.toggle().enabled);
    const std::string line = "[roduvera] the helper did not answer within 2 minutes — giving up";
    EXPECT_EQ(h.log.count(line), 1u);
    EXPECT_EQ(h.log.priorityOf(line), Log::Priority::warning);
    EXPECT_EQ(h.queue.now() - startedAt, 2min);

    // Whatever was still asked ends unfollowed: a late yes is given back.
    const std::size_t attempts = recoveryRequests(h).size();
    if (h.helper.pendingCount() > 0) {
        h.helper.answerOldest(okReply());
        h.queue.runReady();
        EXPECT_EQ(h.helper.count(Method::SetDisableSleep, false), 1u);
    }
    bus.reset();
    h.queue.advance(10min);
    EXPECT_EQ(recoveryRequests(h).size(), attempts) << "no attempt after the bound";
    EXPECT_FALSE(h.app->armed());
}

INSTANTIATE_TEST_SUITE_P(Helpers, RecoveryBound,
                         ::testing::Values(SilentCase{"NeverAnswers", std::nullopt},
                                           SilentCase{"EachCallTimesOut", 25s}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's Escape and close button run its cancel choice, in the waiting face too: the
// wait ends with keep-awake Off, and the command line waiting for it hears so.
TEST_F(Recovery, TheWindowsCancelChoiceEndsTheWaitOff) {
    script.armingAnswer = [](int n) -> std::optional<HelperReply> {
        if (n == 1)
            return busError();
        return std::nullopt;
    };
    armIntoRecovery();
    h.queue.advance(600ms);
    ASSERT_EQ(h.preparing.face(), FakePreparingWindow::Face::Waiting);

    h.preparing.model().onCancel();  // what Escape and the close button run
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_FALSE(h.preparing.visible);
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, "Off — your laptop will sleep normally");
    h.queue.advance(10min);
    EXPECT_EQ(recoveryRequests(h).size(), 1u);
    EXPECT_TRUE(h.alerts.shown.empty());
}

TEST_F(Recovery, AHelperThatRefusesThisSessionEndsItWithTheRefusalAlert) {
    script.armingAnswer = [](int n) -> std::optional<HelperReply> {
        if (n == 1)
            return busError();
        return refusedReply();
    };
    armIntoRecovery();
    h.queue.advance(10min);
    EXPECT_EQ(recoveryRequests(h).size(), 1u) << "asking again changes nothing";
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "roduvera’s helper refused this session");
    EXPECT_FALSE(h.preparing.visible);
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_EQ(h.services.unregisters, 1);
}

TEST_F(Recovery, ARefusalOnTheFirstAttemptEndsItAtOnceWithTheAlert) {
    script.armingAnswer = [](int n) -> std::optional<HelperReply> {
        if (n == 1)
            return busError();
        return failedReply("logind refused the inhibitor");
    };
    armIntoRecovery();
    std::string sentenceAtAlert;
    h.alerts.onShow = [&](const AlertSpec&) { sentenceAtAlert = h.statusLine().title; };

    h.queue.advance(10min);

    EXPECT_EQ(recoveryRequests(h).size(), 1u);
    ASSERT_EQ(h.alerts.shown.size(), 1u);
    EXPECT_EQ(h.alerts.shown[0].message, "Couldn’t turn on");
    EXPECT_EQ(h.alerts.shown[0].informative, "logind refused the inhibitor");
    EXPECT_LT(h.journal.indexOf("preparing.close"), h.journal.indexOf("alert Couldn’t turn on"));
    EXPECT_EQ(sentenceAtAlert, "Off — your laptop will sleep normally");
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_FALSE(h.app->armed());
    EXPECT_EQ(h.services.unregisters, 1);
}

TEST_F(Recovery, AnUnreachableArmingReplyDuringRecoveryStartsNoSecondRecovery) {
    armIntoRecovery();
    // "Try Again" is wired from the start; pressing it while the attempts run arms once more.
    h.preparing.model().onRetry();
    h.queue.advance(10min);

    EXPECT_EQ(h.log.count(kRecoveryStarts), 1u);
    EXPECT_EQ(h.log.count(roundLine(3)), 1u);
    EXPECT_EQ(h.services.unregisters, 3);
}

TEST_F(Recovery, TheFailureFaceButtonsRetryOpenLoginItemsAndCancel) {
    armIntoRecovery();
    h.queue.advance(10min);
    ASSERT_EQ(h.preparing.face(), FakePreparingWindow::Face::Failed);

    h.preparing.model().onOpenLoginItems();
    EXPECT_EQ(h.loginItems.shows, 1);
    h.preparing.model().onOpenApplications();
    EXPECT_EQ(h.shell.openedUrls, std::vector<std::string>{"https://ruvev.it/roduvera"});

    // Try Again closes the window and arms from the start; this time the helper answers.
    script.armingAnswer = [](int) { return okReply(); };
    h.preparing.model().onRetry();
    h.queue.runReady();
    EXPECT_TRUE(h.app->armed());
    EXPECT_FALSE(h.preparing.visible);

    // Cancel on a failure face left from an earlier recovery only closes and redraws.
    h.preparing.model().onCancel();
    EXPECT_TRUE(h.app->armed());
    EXPECT_EQ(h.statusLine().title, "On — you can close the lid");
}

TEST_F(Recovery, TryAgainCanEnterASecondRecovery) {
    armIntoRecovery();
    h.queue.advance(10min);
    h.preparing.model().onRetry();
    h.queue.runReady();
    EXPECT_TRUE(h.app->isRecovering());
    EXPECT_EQ(h.log.count(kRecoveryStarts), 2u);
    EXPECT_EQ(h.preparing.face(), FakePreparingWindow::Face::Waiting);
}

// Warm-up

struct WarmUpScript {
    std::function<bool(int)> versionAnswers;  // probe number (1 = launch probe) -> reachable
    int probes = 0;
    FakeHelperTransport::Responder responder() {
        return [this](const HelperCall& c) -> std::optional<HelperReply> {
            if (c.method == Method::HelperVersion) {
                return versionAnswers(++probes) ? HelperReply{HelperReply::Kind::Ok, "9.9"}
                                                : busError();
            }
            return okReply();
        };
    }
};

class WarmUp : public ::testing::Test {
  protected:
    void launchWith(std::function<bool(int)> answers) {
        h.approvedBefore();
        script.versionAnswers = std::move(answers);
        h.helper.responder = script.responder();
        h.launch();
    }
    std::size_t probes() const { return h.helper.count(Method::HelperVersion); }
    Harness h;
    WarmUpScript script;
};

TEST_F(WarmUp, AReachableHelperAtLaunchIsLeftAlone) {
    launchWith([](int) { return true; });
    h.queue.advance(10min);
    EXPECT_EQ(probes(), 1u);
    EXPECT_EQ(h.log.count(kWarmUpStarts), 0u);
    EXPECT_EQ(h.log.count(kWarmedUp), 0u);
    EXPECT_EQ(h.services.unregisters, 0);
}

TEST_F(WarmUp, AnUnreachableHelperIsProbedQuietlyInThreeRoundsThenLeft) {
    launchWith([](int) { return false; });
    EXPECT_EQ(h.log.count(kWarmUpStarts), 1u);
    EXPECT_EQ(h.services.unregisters, 1) << "reloaded at once";

    h.queue.advance(10min);

    EXPECT_EQ(probes(), 1u + 72u);
    EXPECT_EQ(h.services.unregisters, 3);
    EXPECT_EQ(h.log.count(kWarmedUp), 0u);
    EXPECT_TRUE(h.preparing.calls.empty());
    EXPECT_TRUE(h.alerts.shown.empty());
    EXPECT_EQ(h.helper.count(Method::SetDisableSleep), 0u);
    EXPECT_FALSE(h.app->isRecovering());
    EXPECT_EQ(h.queue.pending(), 0u);
    // Probes are 0.6 s apart.
    std::vector<std::chrono::milliseconds> at;
    for (const auto& c : h.helper.calls) {
        if (c.method == Method::HelperVersion)
            at.push_back(c.at);
    }
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_EQ(at[i] - at[i - 1], 600ms);
}

TEST_F(WarmUp, LogsSuccessOnceAndStops) {
    launchWith([](int n) { return n >= 30; });
    h.queue.advance(10min);
    EXPECT_EQ(probes(), 30u);
    EXPECT_EQ(h.log.count(kWarmedUp), 1u);
    EXPECT_EQ(h.services.unregisters, 2) << "the launch reload and one between rounds";
}

TEST_F(WarmUp, StopsSilentlyAsSoonAsTheUserArms) {
    launchWith([](int) { return false; });
    h.queue.advance(1500ms);  // two probes into the warm-up
    const std::size_t before = probes();
    h.armNow();
    ASSERT_TRUE(h.app->armed());

    h.queue.advance(10min);

    EXPECT_LE(probes(), before + 1) << "at most the probe already in flight";
    EXPECT_EQ(h.log.count(kWarmedUp), 0u);
    EXPECT_EQ(h.services.unregisters, 1);
}

TEST_F(WarmUp, StopsWhenRecoveryStarts) {
    launchWith([](int) { return false; });
    h.helper.responder = [this](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == Method::HelperVersion) {
            ++script.probes;
            return busError();
        }
        return std::nullopt;  // arming requests hang
    };
    h.queue.advance(300ms);
    h.armNow();  // waits for its answer on the shared connection; no recovery yet
    EXPECT_FALSE(h.app->isRecovering());

    // The next failed probe drops the connection, which ends the waiting arming request as
    // unreachable: recovery takes over and the warm-up stops.
    h.queue.advance(300ms);
    ASSERT_TRUE(h.app->isRecovering());
    EXPECT_EQ(h.log.count(kRecoveryStarts), 1u);
    const std::size_t atRecovery = probes();
    h.queue.advance(1min);
    EXPECT_EQ(probes(), atRecovery);
    EXPECT_EQ(h.preparing.face(), FakePreparingWindow::Face::Waiting);
}

}  // namespace
}  // namespace roduvera::testing

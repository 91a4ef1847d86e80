/*
 * Puts the wake assertion manager through sequences of apply, which takes the system wish and then
 * the display wish, and release, and compares them with what a fake platform saw requested,
 * created, released and still held. The fake answers a creation during the call or, with defer
 * set, when the test calls answerNext. The rule behind the tests is that an assertion the platform
 * granted is given back once, even when its answer comes after the release or after the manager is
 * gone. The last group covers a platform that offers nothing for the display and how often the log
 * says so.
 */
#include <gtest/gtest.h>

#include "FakePowerAssertions.h"
#include "RecordingLog.h"
#include "WakeAssertionManager.h"

namespace roduvera {
namespace {

using testing::FakePowerAssertions;
using testing::RecordingLog;
using IdleSleep = PowerAssertions::IdleSleep;

// Compared word for word with the names the manager passes to the platform, so a new wording has
// to be made in both places.
constexpr const char* kSystemName = "it.ruvev.roduvera: keep awake while armed";
constexpr const char* kDisplayName = "it.ruvev.roduvera: keep the screen on while armed";

TEST(WakeAssertionManager, TakesEachAssertionForItsIdleSleepWithItsName) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, true);
    // An assertion that stops the test, because the lines below index into created. They also fix
    // the order: system first, then display.
    ASSERT_EQ(platform.created.size(), 2u);
    EXPECT_EQ(platform.created[0].sleep, IdleSleep::system);
    EXPECT_EQ(platform.created[0].name, kSystemName);
    EXPECT_EQ(platform.created[1].sleep, IdleSleep::display);
    EXPECT_EQ(platform.created[1].name, kDisplayName);
    EXPECT_TRUE(manager.systemHeld());
    EXPECT_TRUE(manager.displayHeld());
}

TEST(WakeAssertionManager, SameWishTwiceCreatesOnce) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, false);
    manager.apply(true, false);
    // Two applies with the same wish make one request, because the first is already held.
    EXPECT_EQ(platform.attempts, 1);
    EXPECT_TRUE(platform.released.empty());
    EXPECT_TRUE(manager.systemHeld());
    EXPECT_FALSE(manager.displayHeld());
}

TEST(WakeAssertionManager, DroppingTheScreenWishReleasesOnlyTheDisplayAssertion) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, true);
    const std::uint32_t systemId = platform.created[0].id;
    const std::uint32_t displayId = platform.created[1].id;
    manager.apply(true, false);
    EXPECT_EQ(platform.released, std::vector<std::uint32_t>{displayId});
    EXPECT_EQ(platform.held, std::vector<std::uint32_t>{systemId});
    // The system assertion still has its identifier: releasing now gives back exactly it.
    manager.release();
    EXPECT_EQ(platform.released, (std::vector<std::uint32_t>{displayId, systemId}));
}

TEST(WakeAssertionManager, DisplayAloneIsAllowed) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    manager.apply(false, true);
    ASSERT_EQ(platform.created.size(), 1u);
    EXPECT_EQ(platform.created[0].sleep, IdleSleep::display);
    EXPECT_FALSE(manager.systemHeld());
    EXPECT_TRUE(manager.displayHeld());
}

TEST(WakeAssertionManager, FailedCreationHoldsNothingAndIsRetriedByTheNextApply) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    // The next creation fails and the ones after it succeed again.
    platform.failNext = 1;
    manager.apply(true, false);
    EXPECT_FALSE(manager.systemHeld());
    EXPECT_TRUE(platform.created.empty());
    // Nothing is held, so nothing may be released.
    manager.release();
    EXPECT_TRUE(platform.released.empty());

    manager.apply(true, false);
    // attempts counts the failed request too: 2 is the failure and the retry, while created holds
    // just the one that succeeded.
    EXPECT_EQ(platform.attempts, 2);
    EXPECT_TRUE(manager.systemHeld());
    manager.release();
    EXPECT_EQ(platform.released, std::vector<std::uint32_t>{platform.created[0].id});
}

TEST(WakeAssertionManager, FailureOfOneAssertionDoesNotStopTheOther) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    platform.failNext = 1;  // the system assertion, tried first
    manager.apply(true, true);
    EXPECT_FALSE(manager.systemHeld());
    EXPECT_TRUE(manager.displayHeld());
}

TEST(WakeAssertionManager, ReleaseTwiceOrWithNothingHeldReleasesEachAtMostOnce) {
    FakePowerAssertions platform;
    RecordingLog log;
    WakeAssertionManager manager(platform, log);
    manager.release();
    EXPECT_TRUE(platform.released.empty());
    manager.apply(true, true);
    manager.release();
    manager.release();
    // Three releases, the first with nothing held, still give back two assertions: one for the
    // system and one for the display.
    EXPECT_EQ(platform.released.size(), 2u);
    EXPECT_TRUE(platform.held.empty());
    EXPECT_FALSE(manager.systemHeld());
    EXPECT_FALSE(manager.displayHeld());
    // After a release a new wish takes fresh assertions.
    manager.apply(true, false);
    // Two from the first apply and one fresh one for the system.
    EXPECT_EQ(platform.created.size(), 3u);
}

// The platform answers later, as logind and the screen saver do over the bus.

TEST(WakeAssertionManager, NothingCountsAsHeldUntilThePlatformAnswers) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.defer = true;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, true);
    manager.apply(true, true);  // asked for already: not asked again
    // Both requests come from the first apply, one for each assertion. The second apply has to
    // know that they are under way, since neither is held yet.
    EXPECT_EQ(platform.attempts, 2);
    EXPECT_FALSE(manager.systemHeld());
    EXPECT_FALSE(manager.displayHeld());
    // Answers arrive in the order of the requests: the system's first, then the display's.
    platform.answerNext();
    EXPECT_TRUE(manager.systemHeld());
    EXPECT_FALSE(manager.displayHeld());
    platform.answerNext();
    EXPECT_TRUE(manager.displayHeld());
    EXPECT_EQ(platform.created[0].sleep, IdleSleep::system);
    EXPECT_EQ(platform.created[1].sleep, IdleSleep::display);
    manager.release();
    EXPECT_EQ(platform.released,
              (std::vector<std::uint32_t>{platform.created[0].id, platform.created[1].id}));
}

TEST(WakeAssertionManager, ReleasedBeforeTheAnswerIsGivenBackWhenItArrives) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.defer = true;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, true);
    // A request that is under way is not taken back by release. The manager has to remember that
    // the wish has ended and give each assertion back as its answer comes in.
    manager.release();
    EXPECT_TRUE(platform.released.empty());  // nothing to give back yet
    platform.answerNext();
    platform.answerNext();
    EXPECT_TRUE(platform.held.empty());
    EXPECT_EQ(platform.released.size(), 2u);
    EXPECT_FALSE(manager.systemHeld());
    EXPECT_FALSE(manager.displayHeld());
    // Both were given back when their answers arrived, so another release finds nothing and the
    // count stays at 2.
    manager.release();
    EXPECT_EQ(platform.released.size(), 2u);
}

TEST(WakeAssertionManager, TheLatestWishWhileAnsweringDecides) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.defer = true;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, false);
    // The wish ends while the request is still open. Acting on this at once would mean a second
    // request for the apply below; what counts is the wish that stands when the answer comes.
    manager.apply(false, false);
    manager.apply(true, false);  // wished again before the answer: kept, not asked twice
    EXPECT_EQ(platform.attempts, 1);
    platform.answerNext();
    EXPECT_TRUE(manager.systemHeld());
    EXPECT_TRUE(platform.released.empty());
}

TEST(WakeAssertionManager, ALateFailureHoldsNothingAndTheNextApplyTriesAgain) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.defer = true;
    platform.failNext = 1;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, false);
    // The failure is learned only here. It also has to end the waiting: if the request still
    // counted as under way, the next apply would skip it and attempts would stay at 1.
    platform.answerNext();
    EXPECT_FALSE(manager.systemHeld());
    manager.apply(true, false);
    EXPECT_EQ(platform.attempts, 2);
    platform.answerNext();
    EXPECT_TRUE(manager.systemHeld());
}

TEST(WakeAssertionManager, AnAnswerAfterTheManagerIsGoneIsGivenBack) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.defer = true;
    {
        // The inner scope destroys the manager with its request open, while platform lives on and
        // still has the answer to deliver.
        WakeAssertionManager manager(platform, log);
        manager.apply(true, false);
    }
    platform.answerNext();  // must not touch the destroyed manager
    EXPECT_TRUE(platform.held.empty());
    EXPECT_EQ(platform.released.size(), 1u);
}

// A session that offers nothing to keep the screen on.

constexpr const char* kScreenNotOffered =
    "[roduvera] this desktop session offers no way to keep the screen on; it may still turn off "
    "while keep-awake is on";

TEST(WakeAssertionManager, NoScreenServiceIsToldOnceForEachKeepAwakeHoweverOftenItIsApplied) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.displayOffered = false;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, true);  // keep-awake turned on
    EXPECT_TRUE(manager.systemHeld());
    EXPECT_FALSE(manager.displayHeld());
    EXPECT_EQ(log.lines, std::vector<std::string>{kScreenNotOffered});
    EXPECT_EQ(log.priorityOf(kScreenNotOffered), Log::Priority::notice);

    // The settings change while on: each apply asks again, and says nothing more.
    manager.apply(true, true);
    // Dropping the screen wish while the system assertion stays does not end this keep-awake, so
    // the apply after it must not log the line again.
    manager.apply(true, false);
    manager.apply(true, true);
    // One request for the system, held from the first apply on, and three for the display, one
    // from each apply that wishes the screen. The apply without that wish adds none.
    EXPECT_EQ(platform.attempts, 4);
    EXPECT_EQ(log.count(kScreenNotOffered), 1u);

    // Off and on again: a new keep-awake, told again.
    manager.release();
    manager.apply(true, true);
    EXPECT_EQ(log.count(kScreenNotOffered), 2u);
}

TEST(WakeAssertionManager, NothingIsToldWhenTheScreenIsNotWishedOrItsServiceMerelyFails) {
    struct Case {
        const char* what;
        bool displayOffered;
        int failures;  // of the next creations, the system assertion's first
        bool screenOn;
    };
    // The second case lets two creations fail because the system assertion is tried first; with
    // one failure the display would be granted. Its screen service exists but fails, which is not
    // the same as a session that offers none, so the log stays empty.
    for (const Case& c : {Case{"no screen service, screen not wished", false, 0, false},
                          Case{"a screen service that fails", true, 2, true}}) {
        FakePowerAssertions platform;
        RecordingLog log;
        platform.displayOffered = c.displayOffered;
        platform.failNext = c.failures;
        WakeAssertionManager manager(platform, log);
        manager.apply(true, c.screenOn);
        EXPECT_FALSE(manager.displayHeld()) << c.what;
        EXPECT_TRUE(log.lines.empty()) << c.what;
    }
}

TEST(WakeAssertionManager, AnAnswerThatComesAfterTheReleaseTellsNothingAndTheNextKeepAwakeTells) {
    FakePowerAssertions platform;
    RecordingLog log;
    platform.displayOffered = false;
    platform.defer = true;
    WakeAssertionManager manager(platform, log);
    manager.apply(true, true);
    manager.release();  // turned off before the session answered
    // Two answers, one for the system request and one for the display's. By now nobody wishes the
    // screen, so the refusal is not worth a line.
    platform.answerNext();
    platform.answerNext();
    EXPECT_TRUE(log.lines.empty());

    // The refusal that went unlogged must not use up the one line: this new keep-awake gets it.
    manager.apply(true, true);
    platform.answerNext();
    platform.answerNext();
    EXPECT_EQ(log.lines, std::vector<std::string>{kScreenNotOffered});
}

}  // namespace
}  // namespace roduvera

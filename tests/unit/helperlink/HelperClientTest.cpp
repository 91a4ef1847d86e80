/*
 * Drives HelperClient against a fake transport and a main queue that the test runs by hand.
 * Requests are recorded on a connection, the test answers them through its record, and the results
 * reach the callers' handlers once the queue runs; without a connection they are answered at once
 * instead. The client keeps one connection for all requests until it is disconnected, invalidated,
 * refused or left without an answer to a sleep request, and the next request then opens another.
 * The blocking call skips the queue and returns its result directly, so its tests measure real
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FakeHelperTransport.h"
#include "HelperClient.h"
#include "ManualQueue.h"

namespace roduvera {
namespace {

using testing::FakeHelperTransport;
using testing::HelperCall;
using testing::ManualQueue;
using Kind = HelperReply::Kind;
using std::chrono::milliseconds;

class HelperClientTest : public ::testing::Test {
  protected:
    // The helper answers a blocking call at once; every other call waits for the test.
    HelperClientTest() {
        // An empty result leaves the call waiting until the test answers it through the
        // connection's record.
        transport.responder = [](const HelperCall& c) -> std::optional<HelperReply> {
            if (c.method == HelperCall::Method::SetDisableSleepBlocking)
                return HelperReply{Kind::Ok, ""};
            return std::nullopt;
        };
    }

    // Declared ahead of the client, which holds on to both: members are destroyed in reverse
    // order, so the client goes first and can still close its connection.
    FakeHelperTransport transport;
    ManualQueue queue;
    // Optional so that a test can destroy the client halfway through and then let late replies
    // arrive.
    std::optional<HelperClient> client{std::in_place, transport, queue};

    // Connections are numbered in the order they were made, and closed ones keep their number, so
    // a test can look at connection 0 after connection 1 replaced it.
    FakeHelperTransport::Record& connection(std::size_t i) { return *transport.connections.at(i); }
};

// --- The cached connection ---------------------------------------------------------------

TEST_F(HelperClientTest, RequestsShareOneConnectionUntilDisconnect) {
    client->probeReachable([](bool) {});
    client->setDisableSleep(true, [](auto) {});
    client->sleepDisplayNow([](auto) {});
    ASSERT_EQ(transport.connections.size(), 1u);
    // The probe is a call on the connection like the others, so it takes index 0 and the sleep
    // request index 1.
    EXPECT_EQ(connection(0).calls.size(), 3u);
    EXPECT_EQ(connection(0).calls[1].method, HelperCall::Method::SetDisableSleep);
    EXPECT_TRUE(connection(0).calls[1].disable);

    client->disconnect();
    EXPECT_FALSE(connection(0).open);

    client->setDisableSleep(false, [](auto) {});
    ASSERT_EQ(transport.connections.size(), 2u);
    EXPECT_TRUE(connection(1).open);
    EXPECT_EQ(connection(1).calls.size(), 1u);
    EXPECT_FALSE(connection(1).calls[0].disable);
}

TEST_F(HelperClientTest, DisconnectWithoutConnectionDoesNothing) {
    client->disconnect();
    client->disconnect();
    // Disconnecting must not open a connection just to close it, nor leave work on the queue.
    EXPECT_EQ(transport.connectAttempts, 0);
    EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(HelperClientTest, DisconnectEndsRequestsInFlightAsUnreachable) {
    std::optional<HelperError> error;
    client->setDisableSleep(true, [&](auto e) { error = e; });
    // Closing the connection fails the waiting request, and that failure takes the same way
    // through the main queue as an ordinary reply.
    client->disconnect();
    EXPECT_FALSE(error.has_value());  // not before the main queue runs
    queue.runReady();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->isUnreachable());
    EXPECT_EQ(error->message(), "connection closed");
}

TEST_F(HelperClientTest, InvalidationDropsTheConnectionOnTheMainQueue) {
    std::vector<std::optional<HelperError>> results;
    client->setDisableSleep(true, [&](auto e) { results.push_back(e); });
    // The helper goes away: the bus fails the request and the connection is invalidated.
    connection(0).onInvalidated();
    connection(0).answer(0, {Kind::BusError, "The name is not activatable"});
    EXPECT_TRUE(connection(0).open) << "dropped before the main queue ran";

    // The drop was queued ahead of the reply, yet the reply still has to reach its handler, and
    // once only: closing the connection must not complete the request a second time.
    queue.runReady();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[0]->isUnreachable());
    EXPECT_EQ(results[0]->message(), "The name is not activatable");
    EXPECT_FALSE(connection(0).open);

    client->setDisableSleep(true, [&](auto e) { results.push_back(e); });
    ASSERT_EQ(transport.connections.size(), 2u);
    connection(1).answer(0, {Kind::Ok, ""});
    queue.runReady();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[1].has_value());
}

// The owner hears of a cached connection that ended by itself (the helper stopped), once, on
// the main queue; not of one it closed, nor of a late end of one already replaced.
TEST_F(HelperClientTest, AConnectionThatEndsByItselfIsReportedOnce) {
    int lost = 0;
    client->setOnConnectionLost([&lost] { ++lost; });
    client->probeReachable([](bool) {});
    // Copied out so that it can be fired again below, after the first connection has been
    // replaced.
    auto invalidateFirst = connection(0).onInvalidated;
    invalidateFirst();
    EXPECT_EQ(lost, 0) << "on the main queue";
    queue.runReady();
    EXPECT_EQ(lost, 1);

    client->probeReachable([](bool) {});
    invalidateFirst();  // the first one again, late
    client->disconnect();
    // Neither the late end of connection 0 nor the client's own closing of connection 1 may raise
    // the count.
    queue.runReady();
    EXPECT_EQ(lost, 1);
    ASSERT_EQ(transport.connections.size(), 2u);
    EXPECT_FALSE(connection(1).open);
}

// The helper serves nothing more on a connection it refused: the next request asks again on a
// fresh one, which the helper judges anew.
TEST_F(HelperClientTest, ARefusalDropsTheConnection) {
    std::optional<HelperError> error;
    client->setDisableSleep(true, [&](auto e) { error = e; });
    connection(0).answer(0, {Kind::Refused, "Only the roduvera application may use it"});
    queue.runReady();
    ASSERT_TRUE(error && error->isRefused());
    EXPECT_FALSE(connection(0).open);
    client->setDisableSleep(true, [](auto) {});
    EXPECT_EQ(transport.connections.size(), 2u);
}

// A request to hold or let go that got no answer (the helper was frozen past the time-out) may
// still be carried out later by the helper, whose answer would reach nobody: the connection is
// dropped, so the helper lets go of what it holds for it, and the next request asks on a fresh
// one. Asking only what the helper is (its version) changes nothing there and keeps it.
TEST_F(HelperClientTest, AnUnansweredSleepRequestDropsTheConnection) {
    // Each round leaves behind a fresh connection, opened by its probe, and the next round works
    // on that one.
    for (const bool disable : {true, false}) {
        SCOPED_TRACE(disable ? "hold" : "let go");
        std::optional<HelperError> error;
        client->setDisableSleep(disable, [&](auto e) { error = e; });
        // In the first round this is connection 0 with the sleep request as call 0. In the second
        // it is connection 1, where the probe is call 0 and the sleep request call 1, hence the
        // last call is the one to answer.
        const std::size_t current = transport.connections.size() - 1;
        connection(current).answer(connection(current).calls.size() - 1,
                                   {Kind::BusError, "Connection timed out"});
        queue.runReady();
        ASSERT_TRUE(error && error->isUnreachable());
        EXPECT_FALSE(connection(current).open);
        client->probeReachable([](bool) {});
        // One more connection than before the probe: current 0 gives 2, current 1 gives 3.
        EXPECT_EQ(transport.connections.size(), current + 2);
    }
    // This is connection 2, whose single call is the probe of the second round, so the time-out
    // below hits a version request and nothing else.
    const std::size_t last = transport.connections.size() - 1;
    connection(last).answer(0, {Kind::BusError, "Connection timed out"});
    queue.runReady();
    EXPECT_TRUE(connection(last).open);
}

TEST_F(HelperClientTest, RequestsQueuedBeforeTheDropStillUseTheOldConnection) {
    client->probeReachable([](bool) {});
    connection(0).onInvalidated();
    client->probeReachable([](bool) {});  // the drop has not run yet
    // Invalidation just queues the drop. Until the queue runs, the client goes on using the old
    // connection and sends the second probe there as well.
    EXPECT_EQ(transport.connections.size(), 1u);
    EXPECT_EQ(connection(0).calls.size(), 2u);
    queue.runReady();
    client->probeReachable([](bool) {});
    EXPECT_EQ(transport.connections.size(), 2u);
}

TEST_F(HelperClientTest, LateInvalidationOfAReplacedConnectionKeepsItsSuccessor) {
    client->setDisableSleep(true, [](auto) {});
    auto invalidateFirst = connection(0).onInvalidated;
    invalidateFirst();     // posted to the main queue...
    client->disconnect();  // ...but the connection was replaced before it ran
    client->setDisableSleep(true, [](auto) {});
    ASSERT_EQ(transport.connections.size(), 2u);

    // The queued drop runs now, when connection 1 is the cached one. It has to apply to the
    // connection it was queued for; otherwise it would close the successor and end the sleep hold
    // the helper keeps for it.
    queue.runReady();
    EXPECT_TRUE(connection(1).open) << "the armed connection must not be closed";
    client->sleepDisplayNow([](auto) {});
    EXPECT_EQ(transport.connections.size(), 2u);
    EXPECT_EQ(connection(1).calls.size(), 2u);
}

// --- Results of the three asynchronous operations ---------------------------------------

struct ReplyCase {
    // One reply and what each of the three operations makes of it. For the first two, no value
    // means success.
    const char* name;
    HelperReply reply;
    std::optional<HelperError> setDisableSleep;
    // An empty string here is still a failure, so callers must test whether there is a value and
    // not whether there is text.
    std::optional<std::string> sleepDisplayNow;
    // Tells whether the helper answered at all: a failure or a refusal still counts as reachable,
    // a bus error does not.
    bool probe;
};

// GoogleTest finds this overload through the type's namespace and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class HelperClientReplies : public HelperClientTest,
                            public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HelperClientReplies, ArriveOnTheMainQueueOnly) {
    const ReplyCase& c = GetParam();
    std::vector<std::optional<HelperError>> set;
    std::vector<std::optional<std::string>> display;
    std::vector<bool> probe;
    client->setDisableSleep(true, [&](auto e) { set.push_back(e); });
    client->sleepDisplayNow([&](auto s) { display.push_back(s); });
    client->probeReachable([&](bool r) { probe.push_back(r); });
    // The calls were recorded in the order they were made, so 0 is the sleep request, 1 the
    // display request and 2 the probe.
    for (std::size_t i = 0; i < 3; ++i) {
        connection(0).answer(i, c.reply);
    }
    EXPECT_TRUE(set.empty() && display.empty() && probe.empty());

    queue.runReady();
    // Exactly one result each, also in the Refused and BusError rows, where the reply to the sleep
    // request makes the client close the connection.
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(display.size(), 1u);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(set[0], c.setDisableSleep);
    EXPECT_EQ(display[0], c.sleepDisplayNow);
    EXPECT_EQ(probe[0], c.probe);
}

// The AnyVersion row shows that the version text is not compared with anything: an odd version is
// as reachable as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperClientReplies,
    ::testing::Values(
        ReplyCase{"Success", {Kind::Ok, ""}, std::nullopt, std::nullopt, true},
        ReplyCase{"AnyVersion", {Kind::Ok, "0.0.1-odd"}, std::nullopt, std::nullopt, true},
        ReplyCase{"PmsetFailed",
                  {Kind::Failed, "failed to run pmset"},
                  HelperError::rejected("failed to run pmset"),
                  "failed to run pmset",
                  true},
        ReplyCase{
            "EmptyFailureIsStillAFailure", {Kind::Failed, ""}, HelperError::rejected(""), "", true},
        // The helper turned this client away: it is there, but serves nothing to it.
        ReplyCase{"Refused",
                  {Kind::Refused, "Only the roduvera application may use the roduvera helper"},
                  HelperError::refused("Only the roduvera application may use the roduvera helper"),
                  "Only the roduvera application may use the roduvera helper",
                  true},
        ReplyCase{"BusError",
                  {Kind::BusError, "Message recipient disconnected from message bus"},
                  HelperError::unreachable("Message recipient disconnected from message bus"),
                  "Message recipient disconnected from message bus",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperClientTest, RejectedIsNotUnreachable) {
    std::optional<HelperError> error;
    client->setDisableSleep(true, [&](auto e) { error = e; });
    connection(0).answer(0, {Kind::Failed, "failed to run pmset"});
    queue.runReady();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "failed to run pmset");
    // A failure reported by the helper must stay apart from a lost helper, since the helper did
    // receive the request and answer it.
    EXPECT_FALSE(error->isUnreachable());
}

TEST_F(HelperClientTest, RepliesFromAnotherThreadAreHandedToTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    client->setDisableSleep(true, [&](auto) { ranOn = std::this_thread::get_id(); });
    std::thread bus([this] { connection(0).answer(0, {Kind::Ok, ""}); });
    // Joining first means the reply has been handed over before the checks, and that no other
    // thread touches ranOn while it is read.
    bus.join();
    // A default thread id belongs to no thread, so this shows that the handler has not run yet,
    // not even on the bus thread.
    EXPECT_EQ(ranOn, std::thread::id());
    queue.runReady();
    EXPECT_EQ(ranOn, mainThread);
}

TEST_F(HelperClientTest, UnansweredRequestNeverCompletes) {
    int calls = 0;
    client->setDisableSleep(true, [&](auto) { ++calls; });
    client->probeReachable([&](bool) { ++calls; });
    // An hour on the manual queue takes no real time; it would fire a time-out had the client set
    // one there for its asynchronous requests.
    queue.advance(std::chrono::hours(1));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(connection(0).unanswered(), 2u);
}

TEST_F(HelperClientTest, NoBusConnectionAnswersAtOnceOnTheCallersThread) {
    transport.refuseConnections = true;
    std::vector<std::optional<HelperError>> set;
    std::vector<std::optional<std::string>> display;
    std::vector<bool> probe;
    client->setDisableSleep(true, [&](auto e) { set.push_back(e); });
    client->sleepDisplayNow([&](auto s) { display.push_back(s); });
    client->probeReachable([&](bool r) { probe.push_back(r); });

    // With no connection there is no reply to hand between threads: the handlers have already run
    // inside the calls above, so callers must be ready for that.
    EXPECT_EQ(queue.pending(), 0u);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0], HelperError::unreachable("Could not reach the helper."));
    // The display request has its own words for this case, different from those of the sleep
    // request.
    EXPECT_EQ(display, std::vector<std::optional<std::string>>{"could not obtain helper proxy"});
    EXPECT_EQ(probe, std::vector<bool>{false});

    // Nothing was cached: the next request tries the bus again.
    transport.refuseConnections = false;
    client->probeReachable([&](bool r) { probe.push_back(r); });
    // Three attempts were refused, one for each request above, and the fourth succeeded. A refused
    // attempt is counted but leaves no connection.
    EXPECT_EQ(transport.connectAttempts, 4);
    EXPECT_EQ(transport.connections.size(), 1u);
}

// --- Lifetimes ---------------------------------------------------------------------------

TEST_F(HelperClientTest, DestroyedClientDropsRepliesAlreadyOnTheQueue) {
    int calls = 0;
    client->setDisableSleep(true, [&](auto) { ++calls; });
    client->probeReachable([&](bool) { ++calls; });
    // Three things could still reach the destroyed client: this reply, the invalidation queued
    // next, and the failure of the unanswered probe when the connection closes. None of them may
    // call a handler.
    connection(0).answer(0, {Kind::Ok, ""});
    connection(0).onInvalidated();
    client.reset();  // closes the connection; the second request ends there
    EXPECT_FALSE(connection(0).open);
    queue.runReady();
    EXPECT_EQ(calls, 0);
}

TEST_F(HelperClientTest, ReplyArrivingAfterTheClientIsGoneIsHarmless) {
    int calls = 0;
    client->setDisableSleep(true, [&](auto) { ++calls; });
    // Taken out of the record so that closing the connection finds nothing to answer. The test can
    // then deliver the reply itself after the client is gone, as a late bus thread would.
    auto handler = std::exchange(connection(0).calls[0].handler, nullptr);
    auto invalidate = connection(0).onInvalidated;
    client.reset();
    handler({Kind::Ok, ""});
    invalidate();
    queue.runReady();
    EXPECT_EQ(calls, 0);
}

// --- The blocking call -------------------------------------------------------------------

// The helper keeps a sleep hold per connection, so the blocking call goes to the connection
// that holds it, which an answered call leaves open.
TEST_F(HelperClientTest, SyncCallGoesOnTheCachedConnection) {
    client->setDisableSleep(true, [](std::optional<HelperError>) {});
    EXPECT_TRUE(client->setDisableSleepSync(false));
    ASSERT_EQ(transport.connections.size(), 1u);
    EXPECT_TRUE(connection(0).open);
    ASSERT_EQ(connection(0).blockingCalls.size(), 1u);
    EXPECT_FALSE(connection(0).blockingCalls[0].disable);

    client->probeReachable([](bool) {});
    EXPECT_EQ(transport.connections.size(), 1u);
    // The sleep request and the probe; the blocking call is kept in its own list and does not
    // count here.
    EXPECT_EQ(connection(0).calls.size(), 2u);
}

TEST_F(HelperClientTest, SyncCallWaitsTwoSecondsByDefault) {
    client->setDisableSleepSync(true);
    ASSERT_EQ(connection(0).blockingCalls.size(), 1u);
    EXPECT_TRUE(connection(0).blockingCalls[0].disable);
    // The time spent connecting is taken off the limit.
    EXPECT_LE(connection(0).blockingCalls[0].timeout, milliseconds(2000));
    // Allows up to 100 ms for connecting, so a slow machine does not fail the test while a wrong
    // default still does.
    EXPECT_GE(connection(0).blockingCalls[0].timeout, milliseconds(1900));
}

// One reply to the blocking call and the result the caller gets: true for a plain answer, false
// for a failure, a refusal or a bus error alike.
struct SyncCase {
    const char* name;
    HelperReply reply;
    bool result;
};

void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.name;
}

class HelperClientSync : public HelperClientTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(HelperClientSync, TrueOnlyForAPlainAnswer) {
    // Replaces the fixture's responder, so the row's reply also answers the probe at the end
    // instead of leaving it waiting.
    transport.responder = [&](const HelperCall&) -> std::optional<HelperReply> {
        return GetParam().reply;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->setDisableSleepSync(false), GetParam().result);
    // A failure that arrives early must be returned early: well under the default limit of two
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    // A failed call closes the connection: whatever the helper holds for it ends with it.
    EXPECT_EQ(connection(0).open, GetParam().result);
    client->probeReachable([](bool) {});
    // After a success the probe reuses connection 0, giving 1. After a failure it has to open a
    // second, giving 2.
    EXPECT_EQ(transport.connections.size(), GetParam().result ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperClientSync,
    ::testing::Values(
        SyncCase{"Answered", {Kind::Ok, ""}, true},
        SyncCase{"Rejected", {Kind::Failed, "pmset exited with status 1"}, false},
        SyncCase{"Refused", {Kind::Refused, "Only the roduvera application may use it"}, false},
        SyncCase{"NameHasNoOwner", {Kind::BusError, "The name is not activatable"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperClientTest, SyncCallToASilentHelperGivesUpAtTheTimeout) {
    // The transport blocks for as long as it is allowed to, as a bus call to a helper that
    // never answers does.
    transport.responder = [](const HelperCall& c) -> std::optional<HelperReply> {
        // Sleeps for the limit the client passed on, so the time measured below shows which limit
        // that was.
        std::this_thread::sleep_for(c.timeout);
        return HelperReply{Kind::BusError, "Did not receive a reply."};
    };
    const auto start = std::chrono::steady_clock::now();
    // The limit is given in seconds, so 0.15 is 150 ms.
    EXPECT_FALSE(client->setDisableSleepSync(false, 0.15));
    const auto took = std::chrono::steady_clock::now() - start;
    // Slightly under 150 ms, because time spent connecting is taken off the limit before the
    // transport starts to wait.
    EXPECT_GE(took, milliseconds(140));
    EXPECT_LT(took, milliseconds(1000));
}

TEST_F(HelperClientTest, SyncCallWithoutBusConnectionTakesTheFullTimeout) {
    transport.refuseConnections = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->setDisableSleepSync(false, 0.12));
    const auto took = std::chrono::steady_clock::now() - start;
    // Unlike the asynchronous requests, which fail at once here, the blocking call waits out its
    // 120 ms before it returns false.
    EXPECT_GE(took, milliseconds(120));
    EXPECT_LT(took, milliseconds(1000));
}

TEST_F(HelperClientTest, SyncCallWithAnUnusableTimeoutDoesNotWait) {
    std::size_t i = 0;
    // Negative, zero and NaN all become a wait of 0 ms. The call is still sent, and as the
    // fixture's responder answers at once, it returns true.
    for (double timeout : {-1.0, 0.0, std::nan("")}) {
        EXPECT_TRUE(client->setDisableSleepSync(false, timeout));
        // One blocking call is added per round, on the same connection, since each answered call
        // leaves it open.
        ASSERT_EQ(connection(0).blockingCalls.size(), ++i);
        EXPECT_EQ(connection(0).blockingCalls.back().timeout, milliseconds(0)) << timeout;
    }
    // Infinity has no integer count of milliseconds, so the limit is capped at 24 hours before it
    // reaches the transport.
    client->setDisableSleepSync(false, std::numeric_limits<double>::infinity());
    EXPECT_LE(connection(0).blockingCalls.back().timeout, std::chrono::hours(24));
    // The cap is checked to within a second, which leaves room for the time already spent before
    // the call.
    EXPECT_GT(connection(0).blockingCalls.back().timeout,
              std::chrono::hours(24) - milliseconds(1000));
}

}  // namespace
}  // namespace roduvera

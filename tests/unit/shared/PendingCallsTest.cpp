// Calls tracked by their owner, on a connection to a peer of the test's own, run by sd-event:
// each answer reaches its own handler once, the limit holds calls back in order, and a call
// cancelled or left when its owner goes never reaches a handler.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CaseName.h"
#include "PeerBus.h"
#include "PendingCalls.h"
#include "SdBus.h"

namespace roduvera::sdbus {
namespace {

using roduvera::testing::PeerBus;

// The reply's text, or its error's name.
std::string textOf(const Reply& reply) {
    if (reply.failed()) {
        return "error " + reply.errorName();
    }
    const char* text = nullptr;
    return sd_bus_message_read(reply.message(), "s", &text) >= 0 ? text : "unreadable";
}

class PendingCallsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sd_event* raw = nullptr;
        ASSERT_GE(sd_event_new(&raw), 0);
        event_.reset(raw);
        ASSERT_GE(sd_bus_attach_event(peer_.service(), event_.get(), 0), 0);
        ASSERT_GE(sd_bus_attach_event(peer_.client(), event_.get(), 0), 0);
    }

    // Runs both ends until done(), for at most a few seconds.
    bool runUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            sd_event_run(event_.get(), 50'000);
        }
        return true;
    }

    // Makes sure everything the peer has answered so far has been handled, and whatever the
    // client sent in turn has reached the peer: a round trip comes back after the answers sent
    // before it, and a second one, sent after those were handled, reaches the peer after what
    // handling them sent.
    void settle() {
        PendingCalls probe(peer_.client());
        for (int trip = 0; trip < 2; ++trip) {
            bool back = false;
            ASSERT_GT(probe.callMethod(
                          PeerBus::method("Echo"), 0, [&back](const Reply&) { back = true; }, "s",
                          "settled"),
                      0);
            ASSERT_TRUE(runUntil([&] { return back; }));
        }
    }

    PendingCalls::Handler record(const std::string& tag) {
        return [this, tag](const Reply& reply) { answers_.push_back(tag + " " + textOf(reply)); };
    }

    // The calls that reached the peer, in the order they did, but for settle()'s own.
    std::vector<std::string> reached() const {
        std::vector<std::string> arrived;
        for (const std::string& text : peer_.arrived()) {
            if (text != "settled") {
                arrived.push_back(text);
            }
        }
        return arrived;
    }

    void hold(PendingCalls& calls, const char* text) {
        ASSERT_GT(calls.callMethod(PeerBus::method("Hold"), 0, record(text), "s", text), 0);
    }

    EventPtr event_;
    PeerBus peer_;
    std::vector<std::string> answers_;
};

TEST_F(PendingCallsTest, EachAnswerReachesItsOwnHandlerOnce) {
    PendingCalls calls(peer_.client());
    hold(calls, "a");
    hold(calls, "b");
    hold(calls, "c");
    ASSERT_TRUE(runUntil([&] { return peer_.held() == 3; }));
    peer_.release(2);
    peer_.release(0);
    peer_.release(0);
    settle();
    EXPECT_EQ(answers_, (std::vector<std::string>{"c c", "a a", "b b"}));
}

TEST_F(PendingCallsTest, BeyondItsLimitCallsWaitAndGoOutInTheOrderMade) {
    PendingCalls calls(peer_.client(), 2);
    for (const char* text : {"1", "2", "3", "4", "5"}) {
        hold(calls, text);
    }
    settle();
    EXPECT_EQ(reached(), (std::vector<std::string>{"1", "2"}));
    // Each answer makes room for the next call waiting.
    for (std::size_t left = 5; left > 0; --left) {
        EXPECT_EQ(peer_.held(), std::min<std::size_t>(left, 2));
        peer_.releaseOldest();
        settle();
    }
    EXPECT_EQ(reached(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(answers_, (std::vector<std::string>{"1 1", "2 2", "3 3", "4 4", "5 5"}));
}

struct Cancelling {
    const char* what;
    std::size_t limit;
    int cancelled;  // of the calls a (0) and b (1)
    std::vector<std::string> arrivedBeforeAnyAnswer;
    std::vector<std::string> answers;
};

class CancelledCallTest : public PendingCallsTest,
                          public ::testing::WithParamInterface<Cancelling> {};

TEST_P(CancelledCallTest, NeverReachesItsHandler) {
    const Cancelling& c = GetParam();
    PendingCalls calls(peer_.client(), c.limit);
    const auto a = calls.callMethod(PeerBus::method("Hold"), 0, record("a"), "s", "a");
    const auto b = calls.callMethod(PeerBus::method("Hold"), 0, record("b"), "s", "b");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    calls.cancel(c.cancelled == 0 ? a : b);
    settle();
    EXPECT_EQ(reached(), c.arrivedBeforeAnyAnswer);
    while (peer_.held() > 0) {
        peer_.releaseOldest();
        settle();
    }
    EXPECT_EQ(reached(), c.arrivedBeforeAnyAnswer);
    EXPECT_EQ(answers_, c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CancelledCallTest,
    ::testing::Values(Cancelling{"on the bus", PendingCalls::kNoLimit, 0, {"a", "b"}, {"b b"}},
                      // Its place on the bus goes to the call waiting behind it at once.
                      Cancelling{"on the bus, with one waiting", 1, 0, {"a", "b"}, {"b b"}},
                      // It never goes out at all.
                      Cancelling{"waiting behind the limit", 1, 1, {"a"}, {"a a"}}),
    roduvera::testing::caseName<Cancelling>);

TEST_F(PendingCallsTest, CallsLeftWhenTheirOwnerGoesNeverReachAHandlerOrTheBus) {
    auto calls = std::make_unique<PendingCalls>(peer_.client(), 1);
    hold(*calls, "a");
    hold(*calls, "b");
    ASSERT_TRUE(runUntil([&] { return peer_.held() == 1; }));
    calls.reset();
    peer_.releaseOldest();
    settle();
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(reached(), std::vector<std::string>{"a"});
}

TEST_F(PendingCallsTest, AHandlerMayDestroyItsOwner) {
    auto calls = std::make_unique<PendingCalls>(peer_.client(), 1);
    ASSERT_GT(calls->callMethod(
                  PeerBus::method("Hold"), 0,
                  [&](const Reply& reply) {
                      answers_.push_back("a " + textOf(reply));
                      calls.reset();
                  },
                  "s", "a"),
              0);
    hold(*calls, "b");
    ASSERT_TRUE(runUntil([&] { return peer_.held() == 1; }));
    peer_.releaseOldest();
    // b went out as a's answer made room, and was cancelled with its owner.
    ASSERT_TRUE(runUntil([&] { return reached().size() == 2; }));
    peer_.releaseOldest();
    settle();
    EXPECT_EQ(answers_, (std::vector<std::string>{"a a"}));
}

struct Failing {
    const char* what;
    const char* member;
    const char* types;  // of the arguments "it.ruvev.roduvera.Test.Refused", "not today"
    uint64_t timeoutUsec;
    bool peerGoes;
    std::string answer;
    std::string message;  // the error's, where the peer sent one
};

class CallErrorTest : public PendingCallsTest, public ::testing::WithParamInterface<Failing> {};

TEST_P(CallErrorTest, ComesAsAReplyNamingTheError) {
    const Failing& c = GetParam();
    PendingCalls calls(peer_.client());
    std::vector<std::string> messages;
    ASSERT_GT(calls.callMethod(
                  PeerBus::method(c.member), c.timeoutUsec,
                  [&](const Reply& reply) {
                      answers_.push_back(reply.failed() ? "error " + reply.errorName() : "ok");
                      if (const sd_bus_error* error = reply.error()) {
                          messages.push_back(error->message != nullptr ? error->message : "");
                      }
                  },
                  c.types, "it.ruvev.roduvera.Test.Refused", "not today"),
              0);
    if (c.peerGoes) {
        ASSERT_TRUE(runUntil([&] { return peer_.held() == 1; }));
        peer_.closeService();
    }
    ASSERT_TRUE(runUntil([&] { return !answers_.empty(); }));
    EXPECT_EQ(answers_, std::vector<std::string>{c.answer});
    if (!c.message.empty()) {
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallErrorTest,
    ::testing::Values(Failing{"the peer's own error", "Fail", "ss", 0, false,
                              "error it.ruvev.roduvera.Test.Refused", "not today"},
                      Failing{"no answer in time", "Hold", "s", 1000, false,
                              std::string("error ") + SD_BUS_ERROR_NO_REPLY, ""},
                      Failing{"the peer going away", "Hold", "s", 0, true,
                              std::string("error ") + SD_BUS_ERROR_NO_REPLY, ""},
                      // Two strings where the method takes one: the peer's sd-bus refuses them.
                      Failing{"arguments the method does not take", "Echo", "ss", 0, false,
                              std::string("error ") + SD_BUS_ERROR_INVALID_ARGS, ""}),
    roduvera::testing::caseName<Failing>);

TEST_F(PendingCallsTest, ACallThatCannotBeMadeFailsAtOnceAndItsHandlerNeverRuns) {
    PendingCalls calls(peer_.client());
    EXPECT_LT(calls.callMethod(PeerBus::method("Echo"), 0, record("unbuilt"), "(s"), 0);
    sd_bus_close(peer_.client());
    EXPECT_LT(calls.callMethod(PeerBus::method("Echo"), 0, record("unsent"), "s", "x"), 0);
    for (int turn = 0; turn < 10; ++turn) {
        sd_event_run(event_.get(), 0);
    }
    EXPECT_TRUE(answers_.empty());
}

// NameOwnerChanged over the same pair: the service end sends it with whatever sender the test
// gives, as anyone on a bus may send a signal straight to a connection.
struct OwnerSignal {
    const char* what;
    const char* sender;
    bool believed;
};

class NameOwnerChangedTest : public PendingCallsTest,
                             public ::testing::WithParamInterface<OwnerSignal> {};

TEST_P(NameOwnerChangedTest, IsBelievedOnlyFromTheBusDriver) {
    const OwnerSignal& c = GetParam();
    struct Seen {
        int signals = 0;
        std::vector<std::string> changes;
    } seen;
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_add_match(
                  peer_.client(), &slot, nameOwnerChangedRule("it.ruvev.roduvera.helper").c_str(),
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      auto* s = static_cast<Seen*>(userdata);
                      ++s->signals;
                      if (const auto change = readNameOwnerChanged(m)) {
                          s->changes.push_back(std::string(change->name) + " " +
                                               std::string(change->oldOwner) + " -> " +
                                               std::string(change->newOwner));
                      }
                      return 0;
                  },
                  &seen),
              0);
    const SlotPtr match(slot);
    settle();  // both ends are up: what the service end sends now goes out at once
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(peer_.service(), &raw, "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameOwnerChanged"),
              0);
    const MessagePtr signal(raw);
    ASSERT_GE(sd_bus_message_set_sender(signal.get(), c.sender), 0);
    ASSERT_GE(sd_bus_message_append(signal.get(), "sss", "it.ruvev.roduvera.helper", ":1.4", ""),
              0);
    ASSERT_GE(sd_bus_send(peer_.service(), signal.get(), nullptr), 0);
    ASSERT_TRUE(runUntil([&] { return seen.signals == 1; }));
    EXPECT_EQ(seen.changes, c.believed
                                ? std::vector<std::string>{"it.ruvev.roduvera.helper :1.4 -> "}
                                : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, NameOwnerChangedTest,
                         ::testing::Values(OwnerSignal{"the bus driver", kBusDriver, true},
                                           // sd-bus lets it through the match on the driver's
                                           // name, as from the driver.
                                           OwnerSignal{"another connection", ":1.9", false}),
                         roduvera::testing::caseName<OwnerSignal>);

}  // namespace
}  // namespace roduvera::sdbus

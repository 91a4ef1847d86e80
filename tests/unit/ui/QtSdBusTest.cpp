// An sd-bus connection run by Qt's event loop, against a peer of the test's own run the same
// way: what sd-bus waits for (the socket's room to write, its own time-outs, the peer going)
// each gets the connection processed, with nothing else happening on the socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PeerBus.h"
#include "PendingCalls.h"
#include "QtCoreApp.h"
#include "QtSdBus.h"

namespace roduvera {
namespace {

using roduvera::testing::PeerBus;

// Runs the event loop until done(), for at most a few seconds.
bool spin(const std::function<bool()>& done) {
    QTimer wake;  // so the wait for events looks at the clock now and then
    wake.start(10);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::string answerOf(const sdbus::Reply& reply) {
    if (reply.failed()) {
        return "error " + reply.errorName();
    }
    uint32_t size = 0;
    const char* text = nullptr;
    if (sd_bus_message_has_signature(reply.message(), "u") &&
        sd_bus_message_read(reply.message(), "u", &size) >= 0) {
        return "size " + std::to_string(size);
    }
    return sd_bus_message_read(reply.message(), "s", &text) >= 0 ? text : "unreadable";
}

class QtSdBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        roduvera::testing::qtCoreApp("qt_sdbus_tests");
        service_ = std::make_unique<QtSdBus>(peer_.takeService(), [] {});
        client_ = std::make_unique<QtSdBus>(peer_.takeClient(), [this] {
            events_.push_back("ended");
            if (onEnded_) {
                onEnded_();
            }
        });
        calls_ = std::make_unique<sdbus::PendingCalls>(client_->get());
    }

    // Calls member with text; the answer lands in events_.
    void call(const char* member, const std::string& text, uint64_t timeoutUsec = 0) {
        ASSERT_GT(calls_->callMethod(
                      PeerBus::method(member), timeoutUsec,
                      [this](const sdbus::Reply& reply) { events_.push_back(answerOf(reply)); },
                      "s", text.c_str()),
                  0);
        client_->rearm();
    }

    // Both ends greet each other: the connection runs.
    void greet() {
        call("Echo", "hello");
        ASSERT_TRUE(spin([&] { return !events_.empty(); }));
        ASSERT_EQ(events_, std::vector<std::string>{"hello"});
        events_.clear();
    }

    PeerBus peer_;
    std::unique_ptr<QtSdBus> service_;
    std::unique_ptr<QtSdBus> client_;
    std::unique_ptr<sdbus::PendingCalls> calls_;
    std::vector<std::string> events_;
    std::function<void()> onEnded_;
};

TEST_F(QtSdBusTest, ACallLargerThanTheSocketTakesGoesOutAsItMakesRoom) {
    greet();
    const int room = 64 << 10;
    ASSERT_EQ(setsockopt(sd_bus_get_fd(client_->get()), SOL_SOCKET, SO_SNDBUF, &room, sizeof room),
              0);
    const std::string big(4 << 20, 'x');
    call("Size", big);
    // Only part of it fits: the rest waits until the socket has room.
    ASSERT_NE(sd_bus_get_events(client_->get()) & POLLOUT, 0);
    ASSERT_TRUE(spin([&] { return !events_.empty(); }));
    EXPECT_EQ(events_, std::vector<std::string>{"size " + std::to_string(big.size())});
}

TEST_F(QtSdBusTest, ACallsTimeOutComesWithNothingOnTheSocket) {
    greet();
    call("Hold", "never answered", 100'000);
    ASSERT_TRUE(spin([&] { return !events_.empty(); }));
    EXPECT_EQ(events_, std::vector<std::string>{std::string("error ") + SD_BUS_ERROR_NO_REPLY});
    EXPECT_EQ(peer_.held(), 1u);
}

TEST_F(QtSdBusTest, APeerGoingAnswersTheCallsWithErrorsThenEndsTheConnectionOnce) {
    greet();
    call("Hold", "a");
    call("Hold", "b");
    ASSERT_TRUE(spin([&] { return peer_.held() == 2; }));
    peer_.closeService();
    service_.reset();
    ASSERT_TRUE(spin([&] { return events_.size() == 3; }));
    const std::string noReply = std::string("error ") + SD_BUS_ERROR_NO_REPLY;
    EXPECT_EQ(events_, (std::vector<std::string>{noReply, noReply, "ended"}));
    client_->rearm();
    client_->process();
    QCoreApplication::processEvents();
    EXPECT_EQ(events_.size(), 3u);
}

TEST_F(QtSdBusTest, TheEndMayDestroyTheConnection) {
    greet();
    onEnded_ = [this] {
        calls_.reset();
        client_.reset();
    };
    call("Hold", "a");
    ASSERT_TRUE(spin([&] { return peer_.held() == 1; }));
    peer_.closeService();
    service_.reset();
    ASSERT_TRUE(spin([&] { return client_ == nullptr; }));
    EXPECT_EQ(events_,
              (std::vector<std::string>{std::string("error ") + SD_BUS_ERROR_NO_REPLY, "ended"}));
}

TEST_F(QtSdBusTest, AConnectionClosedOutsideTheLoopIsReportedFromIt) {
    greet();
    sd_bus_close(client_->get());
    client_->rearm();
    EXPECT_TRUE(events_.empty());  // not from within rearm(), whose caller goes on
    ASSERT_TRUE(spin([&] { return !events_.empty(); }));
    EXPECT_EQ(events_, std::vector<std::string>{"ended"});
}

}  // namespace
}  // namespace roduvera

#include "HelperClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

namespace roduvera {

namespace {

// What the operations answer when no connection to the helper could be made at all.
constexpr const char* kNoProxyMessage = "Could not reach the helper.";
constexpr const char* kNoProxyDisplayMessage = "could not obtain helper proxy";

// A time-out in seconds as the transport takes it. Negative or not-a-number waits not at all;
// anything beyond a day is a day.
std::chrono::milliseconds toMilliseconds(double seconds) {
    constexpr double kLongest = 24.0 * 60 * 60;
    if (!(seconds > 0.0)) {
        return std::chrono::milliseconds(0);
    }
    const double bounded = std::min(seconds, kLongest);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(bounded * 1000.0)));
}

}  // namespace

struct HelperClient::State {
    State(HelperTransport& t, MainQueue& q) : transport(t), queue(q) {}

    // The cached connection, built on first use. Null when no bus connection could be made;
    // then nothing is cached and the next request tries again.
    static HelperConnection* activeConnection(const std::shared_ptr<State>& state) {
        if (state->connection) {
            return state->connection.get();
        }
        std::unique_ptr<HelperConnection> connection = state->transport.connect();
        if (!connection) {
            return nullptr;
        }
        const std::uint64_t id = ++state->connectionId;
        connection->setOnInvalidated(
            [weak = std::weak_ptr<State>(state), &queue = state->queue, id] {
                queue.async([weak, id] {
                    // Only the connection that ended is dropped, never one built after it.
                    if (auto alive = weak.lock(); alive && alive->connectionId == id) {
                        alive->connection.reset();
                        if (alive->onLost) {
                            alive->onLost();
                        }
                    }
                });
            });
        state->connection = std::move(connection);
        return state->connection.get();
    }

    // A reply handler that hands the reply to deliver on the main queue, as long as the client
    // still exists then. It may run on any thread; it touches nothing but the queue, which
    // outlives the client.
    // A refusal writes the connection off on the helper's side: it is dropped here too, so the
    // next request asks again on a fresh one (the session may be active by then).
    // When dropUnanswered is set (requests that change what the helper holds), a request that
    // got no answer drops the connection too: a helper that was only slow may still carry it
    // out, and its answer would then reach nobody. Ending the connection makes the helper let go
    // of whatever it holds for it, whenever it gets to it; whoever wants more asks again.
    template <class Deliver>
    static HelperConnection::ReplyHandler onMainQueue(const std::shared_ptr<State>& state,
                                                      Deliver deliver,
                                                      bool dropUnanswered = false) {
        return [weak = std::weak_ptr<State>(state), &queue = state->queue, id = state->connectionId,
                deliver = std::move(deliver), dropUnanswered](HelperReply reply) {
            queue.async([weak, id, deliver, dropUnanswered, reply = std::move(reply)] {
                if (auto alive = weak.lock()) {
                    const bool drop = reply.kind == HelperReply::Kind::Refused ||
                                      (dropUnanswered && reply.kind == HelperReply::Kind::BusError);
                    if (drop && alive->connectionId == id) {
                        alive->connection.reset();
                    }
                    deliver(reply);
                }
            });
        };
    }

    HelperTransport& transport;
    MainQueue& queue;
    // What every connection demands of the helper (its trusted executable) the transport checks.
    std::unique_ptr<HelperConnection> connection;
    // Tells cached connections apart, so a late invalidation of a connection that was already
    // replaced cannot drop its successor.
    std::uint64_t connectionId = 0;
    std::function<void()> onLost;
};

HelperClient::HelperClient(HelperTransport& transport, MainQueue& mainQueue)
    : state_(std::make_shared<State>(transport, mainQueue)) {}

HelperClient::~HelperClient() = default;

void HelperClient::setDisableSleep(bool disable,
                                   std::function<void(std::optional<HelperError>)> completion) {
    HelperConnection* connection = State::activeConnection(state_);
    if (connection == nullptr) {
        completion(HelperError::unreachable(kNoProxyMessage));
        return;
    }
    connection->setDisableSleep(disable,
                                State::onMainQueue(
                                    state_,
                                    [completion = std::move(completion)](const HelperReply& reply) {
                                        switch (reply.kind) {
                                            case HelperReply::Kind::Ok:
                                                completion(std::nullopt);
                                                break;
                                            case HelperReply::Kind::Failed:
                                                completion(HelperError::rejected(reply.text));
                                                break;
                                            case HelperReply::Kind::Refused:
                                                completion(HelperError::refused(reply.text));
                                                break;
                                            case HelperReply::Kind::BusError:
                                                completion(HelperError::unreachable(reply.text));
                                                break;
                                        }
                                    },
                                    /*dropUnanswered=*/true));
}

void HelperClient::sleepDisplayNow(std::function<void(std::optional<std::string>)> completion) {
    HelperConnection* connection = State::activeConnection(state_);
    if (connection == nullptr) {
        completion(std::string(kNoProxyDisplayMessage));
        return;
    }
    connection->sleepDisplayNow(
        State::onMainQueue(state_, [completion = std::move(completion)](const HelperReply& reply) {
            if (reply.kind == HelperReply::Kind::Ok) {
                completion(std::nullopt);
            } else {
                completion(reply.text);
            }
        }));
}

void HelperClient::probeReachable(std::function<void(bool)> completion) {
    HelperConnection* connection = State::activeConnection(state_);
    if (connection == nullptr) {
        completion(false);
        return;
    }
    // Whatever the helper answers, and whatever version it reports, it is there.
    connection->helperVersion(
        State::onMainQueue(state_, [completion = std::move(completion)](const HelperReply& reply) {
            completion(reply.kind != HelperReply::Kind::BusError);
        }));
}

bool HelperClient::setDisableSleepSync(bool disable, double timeout) {
    using Clock = std::chrono::steady_clock;
    const auto limit = toMilliseconds(timeout);
    const auto deadline = Clock::now() + limit;
    const auto remaining = [&deadline] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    };

    HelperConnection* connection = State::activeConnection(state_);
    if (connection == nullptr) {
        // Nothing could be sent; the wait still runs its full length, as a silent helper's would.
        std::this_thread::sleep_until(deadline);
        return false;
    }
    const HelperReply reply = connection->setDisableSleepBlocking(disable, remaining());
    if (reply.kind != HelperReply::Kind::Ok) {
        // Whatever the helper holds for this connection ends with it, even a helper stalled now
        // and answering later.
        disconnect();
        return false;
    }
    return true;
}

void HelperClient::disconnect() {
    state_->connection.reset();
}

void HelperClient::setOnConnectionLost(std::function<void()> lost) {
    state_->onLost = std::move(lost);
}

}  // namespace roduvera

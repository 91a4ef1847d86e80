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
                    }
                });
            });
        state->connection = std::move(connection);
        return state->connection.get();
    }

    // A reply handler that hands the reply to deliver on the main queue, as long as the client
    // still exists then. It may run on any thread; it touches nothing but the queue, which
    // outlives the client.
    template <class Deliver>
    static HelperConnection::ReplyHandler onMainQueue(const std::shared_ptr<State>& state,
                                                      Deliver deliver) {
        return [weak = std::weak_ptr<State>(state), &queue = state->queue,
                deliver = std::move(deliver)](HelperReply reply) {
            queue.async([weak, deliver, reply = std::move(reply)] {
                if (!weak.expired()) {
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
    connection->setDisableSleep(
        disable,
        State::onMainQueue(state_, [completion = std::move(completion)](const HelperReply& reply) {
            switch (reply.kind) {
                case HelperReply::Kind::Ok:
                    completion(std::nullopt);
                    break;
                case HelperReply::Kind::Failed:
                    completion(HelperError::rejected(reply.text));
                    break;
                case HelperReply::Kind::BusError:
                    completion(HelperError::unreachable(reply.text));
                    break;
            }
        }));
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

    if (!disable) {
        // The helper holds the prohibition per connection: what this application holds, it
        // holds through the cached connection, never through a one-shot one. Ending that first
        // has the helper give it back (its dead man's switch), before it is asked below and
        // however the call below ends; the next request opens a fresh connection.
        disconnect();
    }
    // A connection of its own, never cached, closed when this returns.
    std::unique_ptr<HelperConnection> oneShot = state_->transport.connect();
    if (!oneShot) {
        // Nothing could be sent; the wait still runs its full length, as a silent helper's would.
        std::this_thread::sleep_until(deadline);
        return false;
    }
    const HelperReply reply = oneShot->setDisableSleepBlocking(disable, remaining());
    return reply.kind == HelperReply::Kind::Ok;
}

void HelperClient::disconnect() {
    state_->connection.reset();
}

}  // namespace roduvera

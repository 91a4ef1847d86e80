#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HelperTransport.h"
#include "Journal.h"
#include "ManualQueue.h"

namespace roduvera::testing {

struct HelperCall {
    enum class Method { SetDisableSleep, SleepDisplayNow, HelperVersion, SetDisableSleepBlocking };
    Method method;
    bool disable = false;
    int connection = 0;  // which connection carried it, counted from 1
    std::chrono::milliseconds at{0};
    std::chrono::milliseconds timeout{0};
};

inline HelperReply okReply() {
    return {HelperReply::Kind::Ok, ""};
}
inline HelperReply busError(std::string text = "The name is not activatable") {
    return {HelperReply::Kind::BusError, std::move(text)};
}
inline HelperReply failedReply(std::string text) {
    return {HelperReply::Kind::Failed, std::move(text)};
}
// What the helper answers a client it does not serve (its session or its program).
inline const std::string kHelperRefusalText =
    "Only the roduvera application may use the roduvera helper";
inline HelperReply refusedReply(std::string text = kHelperRefusalText) {
    return {HelperReply::Kind::Refused, std::move(text)};
}

// The helper on the bus. responder decides each answer; nullopt means the helper never
// answers that call (the test may answer it later through answerOldest() or the connection's
// record), and a blocking call left unanswered gives up at its time-out. Closing a connection
// ends its calls still waiting with a bus error, as the bus does. Built with a clock and a
// journal, every call is stamped with the time and written to the journal.
class FakeHelperTransport final : public HelperTransport {
  public:
    using Responder = std::function<std::optional<HelperReply>(const HelperCall&)>;

    // An asynchronous call and its handler, empty once answered.
    struct Call : HelperCall {
        HelperConnection::ReplyHandler handler;
        std::size_t order = 0;  // among all calls of this transport
    };
    // What one connection saw. Outlives the connection, so tests can look after it closed.
    struct Record {
        bool open = true;
        std::function<void()> onInvalidated;
        std::vector<Call> calls;
        std::vector<HelperCall> blockingCalls;

        // Answers call i, as the bus would: once.
        void answer(std::size_t i, HelperReply reply) {
            auto handler = std::exchange(calls.at(i).handler, nullptr);
            handler(std::move(reply));
        }
        std::size_t unanswered() const {
            std::size_t n = 0;
            for (const auto& c : calls) {
                n += c.handler ? 1 : 0;
            }
            return n;
        }
    };

    FakeHelperTransport() = default;
    FakeHelperTransport(ManualQueue& queue, Journal& journal)
        : queue_(&queue), journal_(&journal) {}

    // Answers every call at once: yes, and the version it runs.
    Responder responder = [](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == HelperCall::Method::HelperVersion)
            return HelperReply{HelperReply::Kind::Ok, "2.1.0"};
        return okReply();
    };
    bool refuseConnections = false;

    std::vector<HelperCall> calls;  // every call on every connection, in order
    std::vector<std::shared_ptr<Record>> connections;
    int connectAttempts = 0;
    int opened = 0;
    int closed = 0;

    std::size_t count(HelperCall::Method m, std::optional<bool> disable = std::nullopt) const {
        std::size_t n = 0;
        for (const auto& c : calls) {
            n += c.method == m && (!disable || c.disable == *disable) ? 1 : 0;
        }
        return n;
    }
    std::size_t pendingCount() const {
        std::size_t n = 0;
        for (const auto& r : connections)
            n += r->unanswered();
        return n;
    }
    // Answers the oldest call still waiting for its answer, on whichever connection.
    void answerOldest(HelperReply reply) {
        Call* oldest = nullptr;
        for (const auto& r : connections) {
            for (auto& c : r->calls) {
                if (c.handler && (oldest == nullptr || c.order < oldest->order))
                    oldest = &c;
            }
        }
        if (oldest == nullptr) {
            throw std::logic_error("no call is waiting for an answer");
        }
        std::exchange(oldest->handler, nullptr)(std::move(reply));
    }

    std::unique_ptr<HelperConnection> connect() override {
        ++connectAttempts;
        if (refuseConnections)
            return nullptr;
        ++opened;
        note(journal_, "helper.connect");
        connections.push_back(std::make_shared<Record>());
        return std::make_unique<Connection>(*this, connections.back(), opened);
    }

  private:
    class Connection final : public HelperConnection {
      public:
        Connection(FakeHelperTransport& t, std::shared_ptr<Record> record, int id)
            : t_(t), record_(std::move(record)), id_(id) {}
        ~Connection() override {
            ++t_.closed;
            note(t_.journal_, "helper.close");
            record_->open = false;
            std::vector<ReplyHandler> ended;
            for (auto& call : record_->calls) {
                if (auto handler = std::exchange(call.handler, nullptr))
                    ended.push_back(std::move(handler));
            }
            for (auto& handler : ended) {
                handler(busError("connection closed"));
            }
        }
        void setDisableSleep(bool disable, ReplyHandler handler) override {
            dispatch({HelperCall::Method::SetDisableSleep, disable, id_}, std::move(handler));
        }
        void sleepDisplayNow(ReplyHandler handler) override {
            dispatch({HelperCall::Method::SleepDisplayNow, false, id_}, std::move(handler));
        }
        void helperVersion(ReplyHandler handler) override {
            dispatch({HelperCall::Method::HelperVersion, false, id_}, std::move(handler));
        }
        HelperReply setDisableSleepBlocking(bool disable,
                                            std::chrono::milliseconds timeout) override {
            HelperCall call{HelperCall::Method::SetDisableSleepBlocking, disable, id_};
            call.timeout = timeout;
            record_->blockingCalls.push_back(call);
            // A helper that never answers makes the blocking call give up at its time-out.
            return t_.record(call).value_or(busError("Timeout was reached"));
        }
        void setOnInvalidated(std::function<void()> handler) override {
            record_->onInvalidated = std::move(handler);
        }

      private:
        void dispatch(HelperCall call, ReplyHandler handler) {
            const std::size_t order = t_.calls.size();
            if (auto reply = t_.record(call)) {
                record_->calls.push_back({t_.calls.back(), nullptr, order});
                handler(std::move(*reply));
            } else {
                record_->calls.push_back({t_.calls.back(), std::move(handler), order});
            }
        }

        FakeHelperTransport& t_;
        std::shared_ptr<Record> record_;
        int id_;
    };

    std::optional<HelperReply> record(HelperCall call) {
        if (queue_ != nullptr)
            call.at = queue_->now();
        calls.push_back(call);
        note(journal_, describe(call));
        return responder(call);
    }
    static std::string describe(const HelperCall& c) {
        switch (c.method) {
            case HelperCall::Method::SetDisableSleep:
                return c.disable ? "helper.setDisableSleep(1)" : "helper.setDisableSleep(0)";
            case HelperCall::Method::SleepDisplayNow:
                return "helper.sleepDisplayNow";
            case HelperCall::Method::HelperVersion:
                return "helper.version";
            case HelperCall::Method::SetDisableSleepBlocking:
                return c.disable ? "helper.setDisableSleepSync(1)"
                                 : "helper.setDisableSleepSync(0)";
        }
        return "?";
    }

    ManualQueue* queue_ = nullptr;
    Journal* journal_ = nullptr;
};

}  // namespace roduvera::testing

/*
 * Stands in for the bus between a helper client and the helper, so that a test decides when and
 * how each call is answered. Connecting makes a record shared by the transport and the connection;
 * asynchronous calls store their handlers there until the test answers them or the connection
 * closes. Blocking calls are noted apart and answered at once by a function the test can replace.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HelperTransport.h"

namespace roduvera::testing {

// A helper transport whose connections record every call and are answered by the test.
class FakeHelperTransport final : public HelperTransport {
  public:
    struct Call {
        std::string method;
        bool disable = false;
        HelperConnection::ReplyHandler handler;  // empty once answered
    };
    // What one connection saw. Outlives the connection, so tests can look after it closed.
    struct Record {
        // Cleared when the connection is destroyed, which is how a test sees that its owner let go
        // of it.
        bool open = true;
        std::function<void()> onInvalidated;
        std::vector<Call> calls;
        std::vector<std::pair<bool, std::chrono::milliseconds>> blockingCalls;

        // Answers call i, as the bus would: once.
        void answer(std::size_t i, HelperReply reply) {
            // The handler is taken out before it runs, so if it closes the connection, the
            // destructor finds nothing left to answer and the call is not answered twice.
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

    std::unique_ptr<HelperConnection> connect() override {
        // Counted before the failure check, so refused attempts show up here though they add no
        // record.
        ++connectAttempts;
        if (failConnect) {
            return nullptr;
        }
        connections.push_back(std::make_shared<Record>());
        return std::make_unique<Connection>(connections.back(), *this);
    }

    bool failConnect = false;
    int connectAttempts = 0;
    std::vector<std::shared_ptr<Record>> connections;
    // How blocking calls answer; by default the helper says yes at once.
    std::function<HelperReply(bool, std::chrono::milliseconds)> blocking =
        [](bool, std::chrono::milliseconds) {
            return HelperReply{HelperReply::Kind::Ok, ""};
        };

  private:
    class Connection final : public HelperConnection {
      public:
        Connection(std::shared_ptr<Record> record, FakeHelperTransport& owner)
            : record_(std::move(record)), owner_(owner) {}
        // Requests still waiting end with a bus error rather than silently, and their handlers run
        // inside the destructor, on the thread that closes the connection.
        ~Connection() override {
            record_->open = false;
            for (auto& call : record_->calls) {
                if (auto handler = std::exchange(call.handler, nullptr)) {
                    handler({HelperReply::Kind::BusError, "connection closed"});
                }
            }
        }
        void setDisableSleep(bool disable, ReplyHandler handler) override {
            record_->calls.push_back({"SetDisableSleep", disable, std::move(handler)});
        }
        void sleepDisplayNow(ReplyHandler handler) override {
            record_->calls.push_back({"SleepDisplayNow", false, std::move(handler)});
        }
        void helperVersion(ReplyHandler handler) override {
            record_->calls.push_back({"HelperVersion", false, std::move(handler)});
        }
        HelperReply setDisableSleepBlocking(bool disable,
                                            std::chrono::milliseconds timeout) override {
            record_->blockingCalls.emplace_back(disable, timeout);
            // Looked up at call time, so a test may change the answer after the connection was
            // made.
            return owner_.blocking(disable, timeout);
        }
        void setOnInvalidated(std::function<void()> handler) override {
            record_->onInvalidated = std::move(handler);
        }

      private:
        std::shared_ptr<Record> record_;
        // A plain reference: the transport has to outlive its connections.
        FakeHelperTransport& owner_;
    };
};

}  // namespace roduvera::testing

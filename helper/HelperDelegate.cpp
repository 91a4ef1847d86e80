/*
 * Routes requests and departures on the bus to one connection per sender, kept in a table. A
 * sender's first request creates its connection and starts the identity check; the connection
 * queues what it is given until the verdict, and removes its own table entry when it finishes.
 */
#include "HelperDelegate.h"

#include <utility>

namespace roduvera::helper {

HelperDelegate::HelperDelegate(SleepCommandService& sleep, PeerVerifier& verifier, Log& log)
    : sleep_(sleep), verifier_(verifier), log_(log) {}

void HelperDelegate::request(const std::string& sender, HelperRequest request) {
    auto found = connections_.find(sender);
    if (found == connections_.end()) {
        auto connection = std::make_shared<ClientConnection>(
            sender, sleep_, log_, [this, sender] { connections_.erase(sender); });
        found = connections_.emplace(sender, connection).first;
        // Weak, so a verdict still pending does not keep a finished connection alive.
        std::weak_ptr<ClientConnection> weak = connection;
        verifier_.verify(sender, lifetime_.guard([weak](const Refusal& refusal) {
            if (auto c = weak.lock()) {
                c->identityChecked(refusal);
            }
        }));
        // A verdict given at once may already have ended the connection.
        found = connections_.find(sender);
        if (found == connections_.end()) {
            return;
        }
    }
    // Keep the connection alive for the call even if it finishes and leaves the table.
    std::shared_ptr<ClientConnection> connection = found->second;
    connection->submit(std::move(request));
}

void HelperDelegate::senderGone(const std::string& sender) {
    auto found = connections_.find(sender);
    if (found == connections_.end()) {
        return;
    }
    std::shared_ptr<ClientConnection> connection = found->second;
    connection->end();
}

void resetDisableSleep(SleepCommandRunner& runner, std::function<void()> done) {
    // The status is ignored, so done runs after a failed command too; an empty done is accepted.
    runner.run(SleepCommand::allowSleep, [done = std::move(done)](int32_t) {
        if (done) {
            done();
        }
    });
}

}  // namespace roduvera::helper

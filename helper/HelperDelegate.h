// Accepts the helper's clients: one ClientConnection per sender on the bus, created on the
// sender's first request with a sleep-command runner of its own, and checked by the peer
// verifier before anything of it is served.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ClientConnection.h"
#include "Lifetime.h"
#include "Log.h"
#include "PeerVerifier.h"
#include "SleepCommandRunner.h"

namespace roduvera::helper {

class HelperDelegate {
  public:
    HelperDelegate(SleepCommandService& sleep, PeerVerifier& verifier, Log& log);
    HelperDelegate(const HelperDelegate&) = delete;
    HelperDelegate& operator=(const HelperDelegate&) = delete;

    void request(const std::string& sender, HelperRequest request);
    // The sender's unique name has left the bus: its connection has ended.
    void senderGone(const std::string& sender);

    std::size_t connectionCount() const { return connections_.size(); }

  private:
    SleepCommandService& sleep_;
    PeerVerifier& verifier_;
    Log& log_;
    std::map<std::string, std::shared_ptr<ClientConnection>, std::less<>> connections_;
    Lifetime lifetime_;
};

// Allows sleep through a runner of the daemon's own, which holds no share: whatever an earlier
// run left behind (a darkened panel) is undone. Its outcome is not looked at; done runs once it
// has been carried out.
void resetDisableSleep(SleepCommandRunner& runner, std::function<void()> done);

}  // namespace roduvera::helper

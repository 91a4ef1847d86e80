// Identifies the sender of a call on the bus: the bus daemon's credentials for the sender give
// its process, and the process must be running one of the trusted application executables. A
// refusal names the process and the check that failed. Trusted processes are recorded, so that
// one whose executable an upgrade replaced is still trusted by the helper that follows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Log.h"
#include "PeerVerifier.h"
#include "PendingCalls.h"
#include "TrustedClients.h"
#include "TrustedExecutable.h"

namespace roduvera::helper {

class PeerIdentity final : public PeerVerifier {
  public:
    PeerIdentity(sd_bus* bus, TrustedClients& clients, Log& log);
    void verify(const std::string& sender, Done done) override;

    // The verdict on process pid whose executable checked out as check: trusted processes are
    // recorded, and a recorded one whose executable was replaced since is trusted still.
    Refusal judge(uint32_t pid, const trust::ExecutableCheck& check, uid_t owner);

    // Why the process pid is refused after the check came out as it did; none when trusted.
    // owner is the uid a trusted executable belongs to.
    static Refusal cause(uint32_t pid, const trust::ExecutableCheck& check, uid_t owner);

  private:
    TrustedClients& clients_;
    Log& log_;
    sdbus::PendingCalls calls_;
};

}  // namespace roduvera::helper

// Identifies the sender of a call on the bus: the bus daemon's credentials for the sender give
// its process, and the process must be running one of the trusted application executables. A
// refusal names the process and the check that failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "PeerVerifier.h"
#include "SdBus.h"
#include "TrustedExecutable.h"

namespace roduvera::helper {

class PeerIdentity final : public PeerVerifier {
  public:
    explicit PeerIdentity(sd_bus* bus);
    void verify(const std::string& sender, Done done) override;

    // Why the process pid is refused after the check came out as it did; none when trusted.
    // owner is the uid a trusted executable belongs to.
    static Refusal cause(uint32_t pid, const trust::ExecutableCheck& check, uid_t owner);

  private:
    sd_bus* bus_;
    AsyncCalls calls_;
};

}  // namespace roduvera::helper

// Identifies the sender of a call on the bus: the bus daemon's credentials for the sender give
// its process, and the process must be running one of the trusted application executables.
#pragma once

#include "PeerVerifier.h"
#include "SdBus.h"

namespace roduvera::helper {

class PeerIdentity final : public PeerVerifier {
  public:
    explicit PeerIdentity(sd_bus* bus);
    void verify(const std::string& sender, std::function<void(bool trusted)> done) override;

  private:
    sd_bus* bus_;
    AsyncCalls calls_;
};

}  // namespace roduvera::helper

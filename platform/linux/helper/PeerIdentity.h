// Identifies the sender of a call on the bus: the bus daemon's credentials for the sender give
// its process, and the process must be running one of the trusted application executables.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "PeerVerifier.h"
#include "SdBus.h"

namespace roduvera::helper {

// True when the executable behind processExe (a /proc/PID/exe link) resolves to one of the
// trusted paths, is the very file now at that path, is a regular file owned by owner and is
// writable by neither group nor others.
bool isTrustedExecutable(const std::filesystem::path& processExe,
                         std::span<const char* const> trustedPaths, uid_t owner);

class PeerIdentity final : public PeerVerifier {
  public:
    explicit PeerIdentity(sd_bus* bus);
    void verify(const std::string& sender, std::function<void(bool trusted)> done) override;

  private:
    sd_bus* bus_;
    AsyncCalls calls_;
};

}  // namespace roduvera::helper

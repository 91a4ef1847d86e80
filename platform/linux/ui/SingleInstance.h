#pragma once

#include <memory>
#include <string>

#include "UniqueFd.h"

namespace roduvera {

// The claim that this is the one running copy of the application: the session-bus name
// it.ruvev.roduvera, or, without a session bus, an exclusive lock on a file in
// $XDG_RUNTIME_DIR. Held until the object goes. The claim needs a QCoreApplication; the look
// before it does not.
class SingleInstance {
  public:
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Whether another copy holds the claim now, asked before the application object (and so
    // its display) exists: a second copy leaves without needing one. Two copies starting at
    // the same moment may both find it free; the claim then decides between them.
    static bool heldElsewhere(const std::string& busName);
    // Null when another copy holds the claim.
    static std::unique_ptr<SingleInstance> claim(const std::string& busName);

    // How the claim is held, for the log and for tests: "bus" or "lock".
    const char* means() const { return lock_.valid() ? "lock" : "bus"; }

  private:
    explicit SingleInstance(UniqueFd lock) : lock_(std::move(lock)) {}
    static std::unique_ptr<SingleInstance> claimLockFile(const std::string& busName);
    static std::string lockPath(const std::string& busName);

    UniqueFd lock_;  // closing it gives the lock back
};

}  // namespace roduvera

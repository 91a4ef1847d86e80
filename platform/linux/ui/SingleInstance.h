#pragma once

#include <memory>
#include <string>

namespace roduvera {

// The claim that this is the one running copy of the application: the session-bus name
// it.ruvev.roduvera, or, without a session bus, an exclusive lock on a file in
// $XDG_RUNTIME_DIR. Held until the object goes. Needs a QCoreApplication.
class SingleInstance {
  public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Null when another copy holds the claim.
    static std::unique_ptr<SingleInstance> claim(const std::string& busName);

    // How the claim is held, for the log and for tests: "bus" or "lock".
    const char* means() const { return lockFd_ >= 0 ? "lock" : "bus"; }

  private:
    explicit SingleInstance(int lockFd) : lockFd_(lockFd) {}
    static std::unique_ptr<SingleInstance> claimLockFile(const std::string& busName);

    int lockFd_ = -1;
};

}  // namespace roduvera

// Whether a process on the other end of the bus runs one of the executables this program trusts.
// Both programs check their peer with it: the helper its clients, the application the helper.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>

namespace roduvera::trust {

// The executables accepted as the peer (absolute paths, links resolved) and the owner they
// must have.
struct TrustedExecutables {
    std::span<const char* const> paths;
    uid_t owner;
};

// What the check found of a process's executable, the first fault it met, in this order.
enum class ExecutableVerdict {
    trusted,
    processGone,     // no executable link: the process has ended
    unreadable,      // the link could not be read
    notListed,       // the executable is not at one of the trusted paths
    replaced,        // the file at the trusted path is not the one the process runs
    notRegularFile,  // the executable is no regular file
    notOwned,        // the executable does not belong to the owner
    writable,        // group or others may write the executable
};

struct ExecutableCheck {
    ExecutableVerdict verdict = ExecutableVerdict::unreadable;
    std::filesystem::path executable;  // where the link points, as far as it could be read
};

// Trusted when the executable behind processExe (a /proc/PID/exe link) resolves to one of the
// trusted paths, is the very file now at that path (same device and inode), is a regular file
// of the owner's and is writable by neither group nor others.
ExecutableCheck checkExecutable(const std::filesystem::path& processExe,
                                const TrustedExecutables& trusted);

inline bool isTrustedExecutable(const std::filesystem::path& processExe,
                                const TrustedExecutables& trusted) {
    return checkExecutable(processExe, trusted).verdict == ExecutableVerdict::trusted;
}

// For a peer that must itself run as the owner (the helper, as the application sees it): true
// when uid is the owner's and the process under processDir (/proc/PID) runs a trusted
// executable. Where the kernel does not let this process read the executable link (the peer
// runs as another user, which only the owner can arrange), the program the process was started
// as (its first argument) must be a trusted executable instead; a process names its own first
// argument, so this is sound only for a peer that already runs as the owner.
bool isTrustedOwnerProcess(const std::filesystem::path& processDir, uid_t uid,
                           const TrustedExecutables& trusted);

}  // namespace roduvera::trust

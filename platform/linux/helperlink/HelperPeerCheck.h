#pragma once

#include <sys/types.h>

namespace roduvera::HelperPeerCheck {

// Whether the process pid, which the bus says runs as uid, is the trusted helper: it runs as
// the trusted owner and executes one of the trusted helper executables, a regular file owned
// by the trusted owner that neither its group nor others may write. The executable is read
// from /proc/PID/exe. Where the kernel does not let this process look at it (the helper runs
// as another user, which only the trusted owner can arrange), the program the process was
// started as (its first argument) must be a trusted executable instead.
bool isTrustedHelper(uid_t uid, pid_t pid);

}  // namespace roduvera::HelperPeerCheck

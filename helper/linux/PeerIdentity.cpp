/*
 * Works in two steps: verify asks the bus driver for the sender's credentials, and its reply
 * handler checks the executable of the process they name and passes the result to judge. judge
 * settles the verdict with the help of the record in clients_ and leaves the wording of a refusal
 * to cause. An empty Refusal means trusted, so each failing path in verify hands done a text.
 */
#include "PeerIdentity.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "BusCredentials.h"
#include "roduvera/BuildConfig.h"

namespace roduvera::helper {
namespace {

// In microseconds, so 25 seconds.
constexpr uint64_t kBusTimeoutUsec = 25'000'000;

std::string ownerName(uid_t owner) {
    return owner == 0 ? "root" : "uid " + std::to_string(owner);
}

// A path the caller chose, as it may stand in a log line: control characters (a newline would
// start a line of its own) and the backslash written as \xNN.
std::string printable(const std::string& path) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a signed char from 0x80 up would be negative and pass the test for control
    // characters. As it is, those bytes go through unchanged and UTF-8 names stay readable.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            // A newline, 0x0a, gives the digits 0 and a, so \x0a. Escaping the backslash as \x5c
            // keeps a path that literally contains \x0a distinct from one with a newline.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

PeerIdentity::PeerIdentity(sd_bus* bus, TrustedClients& clients, Log& log)
    : clients_(clients), log_(log), calls_(bus, sdbus::PendingCalls::kSystemBusShare) {}

Refusal PeerIdentity::judge(uint32_t pid, const trust::ExecutableCheck& check, uid_t owner) {
    const std::string process = "process " + std::to_string(pid);
    if (check.verdict == trust::ExecutableVerdict::trusted) {
        // A failed write costs only the warning: the process passed the check itself, so it is
        // accepted either way.
        if (!clients_.remember(pid)) {
            log_.line("[roduvera-helper] " + process +
                          " could not be recorded as trusted: a helper started after this one "
                          "will not trust it once its executable is replaced",
                      Log::Priority::warning);
        }
        return std::nullopt;
    }
    // The record excuses this one verdict. A recorded process whose executable is now writable or
    // has another owner is still refused, and a reused pid fails on its start time and falls
    // through to cause.
    if (check.verdict == trust::ExecutableVerdict::replaced && clients_.remembers(pid)) {
        log_.line("[roduvera-helper] " + process + ": its executable " +
                      printable(check.executable.string()) +
                      " was replaced since it started (an upgrade); trusted, as the helper "
                      "before this one found it",
                  Log::Priority::notice);
        return std::nullopt;
    }
    return cause(pid, check, owner);
}

Refusal PeerIdentity::cause(uint32_t pid, const trust::ExecutableCheck& check, uid_t owner) {
    using enum trust::ExecutableVerdict;
    const std::string process = "process " + std::to_string(pid);
    const std::string executable =
        process + ": its executable " + printable(check.executable.string());
    switch (check.verdict) {
        case trusted:
            return std::nullopt;
        case processGone:
            return process + " is gone";
        case unreadable:
            return process + ": its executable could not be read";
        case notListed:
            return executable + " is not a trusted path";
        case replaced:
            return executable + " was replaced or removed since it started";
        case notRegularFile:
            return executable + " is not a regular file";
        case notOwned:
            return executable + " is not owned by " + ownerName(owner);
        case writable:
            return executable + " is writable by group or others";
    }
    // Reached only by a verdict outside the cases above, so an unexpected value still refuses.
    return process + ": its executable could not be checked";
}

void PeerIdentity::verify(const std::string& sender, Done done) {
    auto handler = [this, done](const sdbus::Reply& reply) {
        // Tested before the general failure, which would otherwise report a sender that merely
        // left as an error of the bus.
        if (reply.failedWith(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            done("it left the bus before it could be checked");
            return;
        }
        if (reply.failed()) {
            done("the bus did not give its credentials: " + reply.errorName());
            return;
        }
        const std::optional<uint32_t> pid = readBusCredentials(reply.message()).pid;
        if (!pid || *pid == 0) {
            done("the bus did not say which process it is");
            return;
        }
        // The kernel's link to the file the process is running, for pid 1234 /proc/1234/exe, so
        // the process does not supply the path itself.
        std::filesystem::path exe = "/proc/" + std::to_string(*pid) + "/exe";
        const trust::TrustedExecutables trusted{build::kTrustedAppExecutables,
                                                build::kTrustedOwnerUid};
        done(judge(*pid, trust::checkExecutable(exe, trusted), trusted.owner));
    };
    if (calls_.callMethod(sdbus::busDriver("GetConnectionCredentials"), kBusTimeoutUsec,
                          std::move(handler), "s", sender.c_str()) < 0) {
        // The handler captured a copy of done, so this one is still usable after the handler was
        // moved away.
        done("its credentials could not be asked for");
    }
}

}  // namespace roduvera::helper

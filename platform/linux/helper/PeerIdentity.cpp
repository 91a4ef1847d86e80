/*
 * Decides whether a bus client may be trusted by tracing its name to a process and that process to
 * a file on disk. verify asks the bus daemon for the sender's credentials, and the reply handler
 * takes the process ID from them and passes its /proc link to isTrustedExecutable. A step that
 * fails on the way ends in done(false).
 */
#include "PeerIdentity.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "roduvera/BuildConfig.h"

namespace roduvera::helper {
namespace {

constexpr uint64_t kBusTimeoutUsec = 25'000'000;

// Reads ProcessID out of GetConnectionCredentials' a{sv}; 0 when it is not there.
uint32_t processIdOf(sd_bus_message* reply) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) {
        return 0;
    }
    // Returns 0 at the end of the array and a negative value on error, so both end the loop as "no
    // process ID".
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return 0;
        }
        if (std::strcmp(key, "ProcessID") == 0) {
            uint32_t pid = 0;
            return sd_bus_message_read(reply, "v", "u", &pid) >= 0 ? pid : 0;
        }
        // The value must be skipped and the entry closed before the next entry can be entered.
        if (sd_bus_message_skip(reply, "v") < 0 || sd_bus_message_exit_container(reply) < 0) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

bool isTrustedExecutable(const std::filesystem::path& processExe,
                         std::span<const char* const> trustedPaths, uid_t owner) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(processExe, ec);
    if (ec) {
        return false;
    }
    // A replaced or deleted executable reads "<path> (deleted)" and so matches nothing.
    bool listed = false;
    for (auto trusted : trustedPaths) {
        listed = listed || target == std::filesystem::path(trusted);
    }
    if (!listed) {
        return false;
    }
    // The running file (through the link) and the file at the trusted path must be one.
    struct stat running {};
    struct stat installed {};
    // stat follows the /proc link to the file being executed, whatever its path now holds.
    if (::stat(processExe.c_str(), &running) != 0 || ::stat(target.c_str(), &installed) != 0) {
        return false;
    }
    // Inode numbers are unique only within one device, so both are compared. Mode 0755 passes the
    // last test, as 0755 & 0022 is 0; 0775 leaves 0020 and is refused.
    return running.st_dev == installed.st_dev && running.st_ino == installed.st_ino &&
           S_ISREG(running.st_mode) && running.st_uid == owner &&
           (running.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

PeerIdentity::PeerIdentity(sd_bus* bus) : bus_(bus), calls_(bus) {}

void PeerIdentity::verify(const std::string& sender, std::function<void(bool)> done) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionCredentials") < 0) {
        done(false);
        return;
    }
    MessagePtr call(raw);
    if (sd_bus_message_append(call.get(), "s", sender.c_str()) < 0) {
        done(false);
        return;
    }
    // Copies done instead of moving it, because the failure branch after calls_.call still needs
    // it.
    auto handler = [done](sd_bus_message* reply) {
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            done(false);
            return;
        }
        uint32_t pid = processIdOf(reply);
        if (pid == 0) {
            done(false);
            return;
        }
        std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
        done(isTrustedExecutable(exe, build::kTrustedAppExecutables, build::kTrustedOwnerUid));
    };
    if (calls_.call(call.get(), kBusTimeoutUsec, std::move(handler)) < 0) {
        done(false);
    }
}

}  // namespace roduvera::helper

#include "PeerIdentity.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "TrustedExecutable.h"
#include "roduvera/BuildConfig.h"

namespace roduvera::helper {
namespace {

constexpr uint64_t kBusTimeoutUsec = 25'000'000;

// Reads ProcessID out of GetConnectionCredentials' a{sv}; 0 when it is not there.
uint32_t processIdOf(sd_bus_message* reply) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) {
        return 0;
    }
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return 0;
        }
        if (std::strcmp(key, "ProcessID") == 0) {
            uint32_t pid = 0;
            return sd_bus_message_read(reply, "v", "u", &pid) >= 0 ? pid : 0;
        }
        if (sd_bus_message_skip(reply, "v") < 0 || sd_bus_message_exit_container(reply) < 0) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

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
        done(trust::isTrustedExecutable(exe,
                                        {build::kTrustedAppExecutables, build::kTrustedOwnerUid}));
    };
    if (calls_.call(call.get(), kBusTimeoutUsec, std::move(handler)) < 0) {
        done(false);
    }
}

}  // namespace roduvera::helper

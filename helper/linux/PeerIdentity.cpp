#include "PeerIdentity.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "BusCredentials.h"
#include "TrustedExecutable.h"
#include "roduvera/BuildConfig.h"

namespace roduvera::helper {
namespace {

constexpr uint64_t kBusTimeoutUsec = 25'000'000;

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
        const std::optional<uint32_t> pid = readBusCredentials(reply).pid;
        if (!pid || *pid == 0) {
            done(false);
            return;
        }
        std::filesystem::path exe = "/proc/" + std::to_string(*pid) + "/exe";
        done(trust::isTrustedExecutable(exe,
                                        {build::kTrustedAppExecutables, build::kTrustedOwnerUid}));
    };
    if (calls_.call(call.get(), kBusTimeoutUsec, std::move(handler)) < 0) {
        done(false);
    }
}

}  // namespace roduvera::helper

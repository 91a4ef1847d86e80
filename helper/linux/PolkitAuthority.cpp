#include "PolkitAuthority.h"

#include <utility>

namespace roduvera::helper {
namespace {

constexpr uint64_t kPolkitTimeoutUsec = 25'000'000;

// Reads is_authorized out of CheckAuthorization's (bba{ss}).
bool authorized(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        return false;
    }
    int isAuthorized = 0;
    int isChallenge = 0;
    if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
        sd_bus_message_read(reply, "bb", &isAuthorized, &isChallenge) < 0) {
        return false;
    }
    return isAuthorized != 0;
}

}  // namespace

PolkitAuthority::PolkitAuthority(sd_bus* bus) : bus_(bus), calls_(bus) {}

void PolkitAuthority::verify(const std::string& sender, std::function<void(bool)> done) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(
            bus_, &raw, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") < 0) {
        done(false);
        return;
    }
    MessagePtr call(raw);
    // Subject: the sender's bus name; no details; flags 0 (no interaction); no cancellation.
    if (sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                              sender.c_str(), kAction, 0, 0u, "") < 0) {
        done(false);
        return;
    }
    auto handler = [done](sd_bus_message* reply) { done(authorized(reply)); };
    if (calls_.call(call.get(), kPolkitTimeoutUsec, std::move(handler)) < 0) {
        done(false);
    }
}

}  // namespace roduvera::helper

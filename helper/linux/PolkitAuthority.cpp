#include "PolkitAuthority.h"

#include <utility>

namespace roduvera::helper {
namespace {

constexpr uint64_t kPolkitTimeoutUsec = 25'000'000;

}  // namespace

PolkitAuthority::PolkitAuthority(sd_bus* bus, CallerSession& sessions)
    : bus_(bus), sessions_(sessions), calls_(bus) {}

std::string PolkitAuthority::notAuthorized(bool challenge, const std::string& session) {
    return std::string(challenge ? "not authorized without authentication: " : "not authorized: ") +
           session;
}

void PolkitAuthority::verify(const std::string& sender, Done done) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(
            bus_, &raw, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization") < 0) {
        done("polkit could not be asked");
        return;
    }
    MessagePtr call(raw);
    // Subject: the sender's bus name; no details; flags 0 (no interaction); no cancellation.
    if (sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                              sender.c_str(), kAction, 0, 0u, "") < 0) {
        done("polkit could not be asked");
        return;
    }
    auto handler = [this, sender, done](sd_bus_message* reply) {
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            done(std::string("polkit could not be asked: ") +
                 (error->name != nullptr ? error->name : "an unnamed error"));
            return;
        }
        // CheckAuthorization answers (bba{ss}): is_authorized, is_challenge, details.
        int isAuthorized = 0;
        int isChallenge = 0;
        if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
            sd_bus_message_read(reply, "bb", &isAuthorized, &isChallenge) < 0) {
            done("polkit's answer could not be read");
            return;
        }
        if (isAuthorized != 0) {
            done(std::nullopt);
            return;
        }
        sessions_.describe(sender, [done, challenge = isChallenge != 0](std::string session) {
            done(notAuthorized(challenge, session));
        });
    };
    if (calls_.call(call.get(), kPolkitTimeoutUsec, std::move(handler)) < 0) {
        done("polkit could not be asked");
    }
}

}  // namespace roduvera::helper

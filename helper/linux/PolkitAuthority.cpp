/*
 * Sends one CheckAuthorization call for each verify and turns the answer into the argument of
 * done: nothing when authorized, a text otherwise. A plain denial takes a second step through
 * sessions_, which adds the sender's session to the text, while a failed call or an unreadable
 * answer is reported at once.
 */
#include "PolkitAuthority.h"

#include <utility>

namespace roduvera::helper {
namespace {

constexpr uint64_t kPolkitTimeoutUsec = 25'000'000;
constexpr sdbus::Method kCheckAuthorization{
    "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
    "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization"};

}  // namespace

PolkitAuthority::PolkitAuthority(sd_bus* bus, CallerSession& sessions)
    : sessions_(sessions), calls_(bus, sdbus::PendingCalls::kSystemBusShare) {}

std::string PolkitAuthority::notAuthorized(bool challenge, const std::string& session) {
    return std::string(challenge ? "not authorized without authentication: " : "not authorized: ") +
           session;
}

void PolkitAuthority::verify(const std::string& sender, Done done) {
    auto handler = [this, sender, done](const sdbus::Reply& reply) {
        if (reply.failed()) {
            done("polkit could not be asked: " + reply.errorName());
            return;
        }
        // CheckAuthorization answers (bba{ss}): is_authorized, is_challenge, details.
        int isAuthorized = 0;
        int isChallenge = 0;
        // The struct has to be entered before its members can be read. sd-bus stores each 'b' in
        // an int, hence the types above; the details stay unread.
        if (sd_bus_message_enter_container(reply.message(), 'r', "bba{ss}") < 0 ||
            sd_bus_message_read(reply.message(), "bb", &isAuthorized, &isChallenge) < 0) {
            done("polkit's answer could not be read");
            return;
        }
        // Authorization settles it alone; the challenge flag only changes the wording of a denial.
        if (isAuthorized != 0) {
            done(std::nullopt);
            return;
        }
        // Captures done and the flag by value, so the callback does not depend on this handler's
        // locals still existing when the description arrives.
        sessions_.describe(sender, [done, challenge = isChallenge != 0](std::string session) {
            done(notAuthorized(challenge, session));
        });
    };
    // Subject: the sender's bus name; no details; flags 0 (no interaction); no cancellation.
    if (calls_.callMethod(kCheckAuthorization, kPolkitTimeoutUsec, std::move(handler),
                          "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender.c_str(),
                          kAction, 0, 0u, "") < 0) {
        done("polkit could not be asked");
    }
}

}  // namespace roduvera::helper

/*
 * Finds a bus sender's login session through a chain of asynchronous D-Bus calls and puts it into
 * words. The bus first gives the sender's pid and uid, then logind is asked for the session of
 * that pid. When the pid has none, the user's display session is looked up instead, and either
 * route ends in one read of the session's properties. A shared Query travels from handler to
 * handler with the callback and the facts, and each branch either starts the next call or answers.
 */
#include "CallerSession.h"

#include <cstring>
#include <optional>
#include <utility>

#include "BusCredentials.h"

namespace roduvera::helper {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Applies to each call by itself. The longest route makes five calls in turn, so an answer can
// take close to 25 seconds.
constexpr uint64_t kTimeoutUsec = 5'000'000;

constexpr sdbus::Method logind(const char* member) {
    return {kLogind, kLogindPath, kLogindManager, member};
}

constexpr sdbus::Method properties(const char* path, const char* member) {
    return {kLogind, path, kProperties, member};
}

// Reads Session's a{sv} as far as the facts go; false when the reply is no such thing.
bool readSessionProperties(sd_bus_message* reply, CallerSession::Facts& facts) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return false;
    }
    // Keys arrive in no promised order and unknown ones are passed over, so a property that is
    // absent leaves its default in facts.
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return false;
        }
        int r = 0;
        const char* text = nullptr;
        int flag = 0;
        // The strings read here point into the message, so they are copied into facts. A known key
        // whose value fails to read falls down the chain to the skip, whose result then replaces
        // r.
        if (std::strcmp(key, "Id") == 0 && (r = sd_bus_message_read(reply, "v", "s", &text)) > 0) {
            facts.id = text;
        } else if (std::strcmp(key, "State") == 0 &&
                   (r = sd_bus_message_read(reply, "v", "s", &text)) > 0) {
            facts.state = text;
        } else if (std::strcmp(key, "Active") == 0 &&
                   (r = sd_bus_message_read(reply, "v", "b", &flag)) > 0) {
            facts.active = flag != 0;
        } else if (std::strcmp(key, "Remote") == 0 &&
                   (r = sd_bus_message_read(reply, "v", "b", &flag)) > 0) {
            facts.remote = flag != 0;
        } else if (std::strcmp(key, "Seat") == 0 &&
                   (r = sd_bus_message_read(reply, "v", "(so)", &text, nullptr)) > 0) {
            facts.seat = text;
        } else {
            r = sd_bus_message_skip(reply, "v");
        }
        // Leaving an entry works only once its value has been read or skipped in full, which is
        // why every branch above has to consume the variant.
        if (r < 0 || sd_bus_message_exit_container(reply) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Held by shared_ptr in the pending handlers, so it lives as long as a step may still need it.
// Facts left at their defaults have an empty id, so answering early reads "no login session".
struct CallerSession::Query {
    std::function<void(std::string)> done;
    uint32_t uid = 0;
    Facts facts;

    void answer() { done(describe(facts)); }
    void unknown(std::string why) {
        facts.unknown = std::move(why);
        answer();
    }
};

// The order of the tests matters: a reason in unknown hides all other facts, and an empty id ends
// the text before state or seat is looked at. The state "closing" replaces the active flag: id 5,
// closing, on seat0 gives "session 5 closing on seat0".
std::string CallerSession::describe(const Facts& facts) {
    if (!facts.unknown.empty()) {
        return "session unknown (" + facts.unknown + ")";
    }
    if (facts.id.empty()) {
        return "no login session";
    }
    std::string text = "session " + facts.id + " ";
    if (facts.state == "closing") {
        text += "closing";
    } else {
        text += facts.active ? "active" : "inactive";
    }
    if (facts.remote) {
        text += ", remote";
    }
    text += facts.seat.empty() ? ", without a seat" : " on " + facts.seat;
    return text;
}

CallerSession::CallerSession(sd_bus* bus) : calls_(bus, sdbus::PendingCalls::kSystemBusShare) {}

// If the first call cannot be sent, done runs before this function returns.
void CallerSession::describe(const std::string& sender, std::function<void(std::string)> done) {
    auto query = std::make_shared<Query>();
    query->done = std::move(done);
    const auto r = calls_.callMethod(
        sdbus::busDriver("GetConnectionCredentials"), kTimeoutUsec,
        [this, query](const sdbus::Reply& reply) {
            const BusCredentials credentials = readBusCredentials(reply.message());
            if (!credentials.pid || !credentials.uid) {
                query->unknown("the bus did not say whose process it is");
                return;
            }
            query->uid = *credentials.uid;
            sessionOfProcess(query, *credentials.pid);
        },
        "s", sender.c_str());
    if (r < 0) {
        query->unknown("the bus could not be asked");
    }
}

void CallerSession::sessionOfProcess(const std::shared_ptr<Query>& query, uint32_t pid) {
    const auto r = calls_.callMethod(
        logind("GetSessionByPID"), kTimeoutUsec,
        [this, query](const sdbus::Reply& reply) {
            const char* path = nullptr;
            // Tested ahead of the general failure, since this error is a real answer: the process
            // lies outside any session, and its user may still have one.
            if (reply.failedWith("org.freedesktop.login1.NoSessionForPID")) {
                displaySessionOfUser(query);
            } else if (reply.failed()) {
                query->unknown("logind could not be asked: " + reply.errorName());
            } else if (sd_bus_message_read(reply.message(), "o", &path) < 0) {
                query->unknown("logind gave no session");
            } else {
                readSession(query, path);
            }
        },
        "u", pid);
    if (r < 0) {
        query->unknown("logind could not be asked");
    }
}

void CallerSession::displaySessionOfUser(const std::shared_ptr<Query>& query) {
    const auto r = calls_.callMethod(
        logind("GetUser"), kTimeoutUsec,
        [this, query](const sdbus::Reply& reply) {
            const char* userPath = nullptr;
            if (reply.failed() || sd_bus_message_read(reply.message(), "o", &userPath) < 0) {
                query->answer();  // a user logind does not know has no session at all
                return;
            }
            const auto r = calls_.callMethod(
                properties(userPath, "Get"), kTimeoutUsec,
                [this, query](const sdbus::Reply& reply) {
                    const char* id = nullptr;
                    const char* path = nullptr;
                    // Without a display session logind returns an empty id and a placeholder path,
                    // so the id is checked before the path is used.
                    if (reply.failed() ||
                        sd_bus_message_read(reply.message(), "v", "(so)", &id, &path) < 0 ||
                        id[0] == '\0') {
                        query->answer();
                        return;
                    }
                    readSession(query, path);
                },
                "ss", "org.freedesktop.login1.User", "Display");
            if (r < 0) {
                query->unknown("logind could not be asked");
            }
        },
        "u", query->uid);
    if (r < 0) {
        query->unknown("logind could not be asked");
    }
}

void CallerSession::readSession(const std::shared_ptr<Query>& query, const std::string& path) {
    const auto r = calls_.callMethod(
        properties(path.c_str(), "GetAll"), kTimeoutUsec,
        [query](const sdbus::Reply& reply) {
            // Filled apart from the query, which takes over only a complete description. A missing
            // Id counts as unreadable, because an empty one would be reported as "no login
            // session".
            Facts facts;
            if (reply.failed()) {
                query->unknown("logind did not describe it: " + reply.errorName());
            } else if (!readSessionProperties(reply.message(), facts) || facts.id.empty()) {
                query->unknown("logind's description of it could not be read");
            } else {
                query->facts = std::move(facts);
                query->answer();
            }
        },
        "s", "org.freedesktop.login1.Session");
    if (r < 0) {
        query->unknown("logind could not be asked");
    }
}

}  // namespace roduvera::helper

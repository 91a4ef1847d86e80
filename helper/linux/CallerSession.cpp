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
constexpr uint64_t kTimeoutUsec = 5'000'000;

std::string errorName(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    return error != nullptr && error->name != nullptr ? error->name : "an unnamed error";
}

// Reads Session's a{sv} as far as the facts go; false when the reply is no such thing.
bool readSessionProperties(sd_bus_message* reply, CallerSession::Facts& facts) {
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return false;
    }
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return false;
        }
        int r = 0;
        const char* text = nullptr;
        int flag = 0;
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
        if (r < 0 || sd_bus_message_exit_container(reply) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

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

CallerSession::CallerSession(sd_bus* bus) : bus_(bus), calls_(bus) {}

int CallerSession::call(const char* destination, const char* path, const char* interface,
                        const char* member, const std::function<int(sd_bus_message*)>& append,
                        AsyncCalls::Handler handler) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, destination, path, interface, member);
    MessagePtr message(raw);
    if (r >= 0) {
        r = append(message.get());
    }
    if (r >= 0) {
        r = calls_.call(message.get(), kTimeoutUsec, std::move(handler));
    }
    return r;
}

void CallerSession::describe(const std::string& sender, std::function<void(std::string)> done) {
    auto query = std::make_shared<Query>();
    query->done = std::move(done);
    int r = call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionCredentials",
        [&sender](sd_bus_message* m) { return sd_bus_message_append(m, "s", sender.c_str()); },
        [this, query](sd_bus_message* reply) {
            const BusCredentials credentials = readBusCredentials(reply);
            if (!credentials.pid || !credentials.uid) {
                query->unknown("the bus did not say whose process it is");
                return;
            }
            query->uid = *credentials.uid;
            const uint32_t pid = *credentials.pid;
            int r = call(
                kLogind, kLogindPath, kLogindManager, "GetSessionByPID",
                [pid](sd_bus_message* m) { return sd_bus_message_append(m, "u", pid); },
                [this, query](sd_bus_message* reply) {
                    const char* path = nullptr;
                    if (sd_bus_message_is_method_error(reply,
                                                       "org.freedesktop.login1.NoSessionForPID")) {
                        displaySessionOfUser(query);
                    } else if (sd_bus_message_is_method_error(reply, nullptr)) {
                        query->unknown("logind could not be asked: " + errorName(reply));
                    } else if (sd_bus_message_read(reply, "o", &path) < 0) {
                        query->unknown("logind gave no session");
                    } else {
                        readSession(query, path);
                    }
                });
            if (r < 0) {
                query->unknown("logind could not be asked");
            }
        });
    if (r < 0) {
        query->unknown("the bus could not be asked");
    }
}

void CallerSession::displaySessionOfUser(const std::shared_ptr<Query>& query) {
    const uint32_t uid = query->uid;
    int r = call(
        kLogind, kLogindPath, kLogindManager, "GetUser",
        [uid](sd_bus_message* m) { return sd_bus_message_append(m, "u", uid); },
        [this, query](sd_bus_message* reply) {
            const char* userPath = nullptr;
            if (sd_bus_message_is_method_error(reply, nullptr) ||
                sd_bus_message_read(reply, "o", &userPath) < 0) {
                query->answer();  // a user logind does not know has no session at all
                return;
            }
            int r = call(
                kLogind, userPath, kProperties, "Get",
                [](sd_bus_message* m) {
                    return sd_bus_message_append(m, "ss", "org.freedesktop.login1.User", "Display");
                },
                [this, query](sd_bus_message* reply) {
                    const char* id = nullptr;
                    const char* path = nullptr;
                    if (sd_bus_message_is_method_error(reply, nullptr) ||
                        sd_bus_message_read(reply, "v", "(so)", &id, &path) < 0 || id[0] == '\0') {
                        query->answer();
                        return;
                    }
                    readSession(query, path);
                });
            if (r < 0) {
                query->unknown("logind could not be asked");
            }
        });
    if (r < 0) {
        query->unknown("logind could not be asked");
    }
}

void CallerSession::readSession(const std::shared_ptr<Query>& query, const std::string& path) {
    int r = call(
        kLogind, path.c_str(), kProperties, "GetAll",
        [](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", "org.freedesktop.login1.Session");
        },
        [query](sd_bus_message* reply) {
            Facts facts;
            if (sd_bus_message_is_method_error(reply, nullptr)) {
                query->unknown("logind did not describe it: " + errorName(reply));
            } else if (!readSessionProperties(reply, facts) || facts.id.empty()) {
                query->unknown("logind's description of it could not be read");
            } else {
                query->facts = std::move(facts);
                query->answer();
            }
        });
    if (r < 0) {
        query->unknown("logind could not be asked");
    }
}

}  // namespace roduvera::helper

#include "LogindSleepCommands.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "RoduveraIDs.h"

namespace roduvera::helper {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr uint64_t kLogindTimeoutUsec = 25'000'000;
constexpr uint64_t kLidPollUsec = 1'000'000;

// Errors that mean logind never got to decide: it is not there, did not answer, or the bus
// connection itself failed.
bool logindUnreachable(const sd_bus_error* error) {
    static constexpr std::string_view kUnreachable[] = {
        SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
        SD_BUS_ERROR_TIMEOUT,         SD_BUS_ERROR_DISCONNECTED,      SD_BUS_ERROR_NO_SERVER,
        SD_BUS_ERROR_IO_ERROR,        SD_BUS_ERROR_LIMITS_EXCEEDED,
    };
    std::string_view name = error->name != nullptr ? error->name : "";
    if (name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
        return true;
    }
    for (auto u : kUnreachable) {
        if (name == u) {
            return true;
        }
    }
    return false;
}

// An error logind sent itself comes from its unique name and is its decision, whatever the error
// is called: it refuses a lock past its limit with the bus daemon's LimitsExceeded, for one.
// Errors of the bus daemon and of sd-bus itself carry the driver's or the local name.
bool sentByLogind(sd_bus_message* reply) {
    const char* sender = sd_bus_message_get_sender(reply);
    return sender != nullptr && sender[0] == ':';
}

}  // namespace

LogindSleepCommands::LogindSleepCommands(sd_bus* bus, BacklightBlanker& blanker)
    : bus_(bus), blanker_(blanker), calls_(bus) {
    // The lid opening ends a display sleep: the backlight comes back on.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(bus_, &slot, kLogind, kLogindPath,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  &LogindSleepCommands::onPropertiesChanged, nullptr, this) >= 0) {
        lidWatch_.reset(slot);
    }
}

void LogindSleepCommands::run(const std::vector<std::string>& arguments, Done done) {
    if (arguments == SleepCommands::kProhibitSleep) {
        prohibitSleep(std::move(done));
    } else if (arguments == SleepCommands::kAllowSleep) {
        allowSleep(std::move(done));
    } else if (arguments == SleepCommands::kDisplaySleepNow) {
        displaySleepNow(std::move(done));
    } else {
        done(-1);
    }
}

void LogindSleepCommands::prohibitSleep(Done done) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, kLogind, kLogindPath, kLogindManager,
                                       "Inhibit") < 0) {
        done(-1);
        return;
    }
    MessagePtr call(raw);
    std::string who(RoduveraIDs::appBundleID);
    if (sd_bus_message_append(call.get(), "ssss", "sleep:handle-lid-switch", who.c_str(),
                              "Keeping the laptop awake with the lid closed, as asked",
                              "block") < 0) {
        done(-1);
        return;
    }
    std::weak_ptr<char> alive = alive_;
    auto handler = [this, alive, done](sd_bus_message* reply) {
        if (alive.expired()) {
            return;
        }
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        if (error != nullptr) {
            done(!sentByLogind(reply) && logindUnreachable(error) ? -1 : 1);
            return;
        }
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) < 0) {
            done(-1);
            return;
        }
        // The message owns the descriptor it carried; keep a copy of our own.
        UniqueFd inhibitor(fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (!inhibitor.valid()) {
            done(-1);
            return;
        }
        // A repeated prohibition replaces the inhibitor only once the new one is held, so
        // sleep is never allowed in between.
        inhibitor_ = std::move(inhibitor);
        done(0);
    };
    if (calls_.call(call.get(), kLogindTimeoutUsec, std::move(handler)) < 0) {
        done(-1);
    }
}

void LogindSleepCommands::allowSleep(Done done) {
    inhibitor_.reset();
    restoreBacklight();
    done(0);
}

void LogindSleepCommands::displaySleepNow(Done done) {
    int32_t status = blanker_.blank();
    if (status == 0 && !blanked_) {
        blanked_ = true;
        // Only an opening seen after this counts: a lid already open when the panel was put
        // to sleep does not wake it.
        lidSeenClosed_ = false;
        scheduleLidPoll();
    }
    done(status);
}

void LogindSleepCommands::restoreBacklight() {
    blanker_.restore();
    blanked_ = false;
    lidPoll_.reset();
}

void LogindSleepCommands::lidSeen(bool closed) {
    if (closed) {
        lidSeenClosed_ = true;
    } else if (lidSeenClosed_) {
        restoreBacklight();
    }
}

void LogindSleepCommands::scheduleLidPoll() {
    sd_event* event = sd_bus_get_event(bus_);
    if (event == nullptr) {
        return;
    }
    uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    if (lidPoll_) {
        sd_event_source_set_time(lidPoll_.get(), now + kLidPollUsec);
        sd_event_source_set_enabled(lidPoll_.get(), SD_EVENT_ONESHOT);
        return;
    }
    sd_event_source* source = nullptr;
    if (sd_event_add_time(event, &source, CLOCK_MONOTONIC, now + kLidPollUsec, 0,
                          &LogindSleepCommands::onLidPoll, this) >= 0) {
        lidPoll_.reset(source);
    }
}

int LogindSleepCommands::onLidPoll(sd_event_source*, uint64_t, void* userdata) {
    auto* self = static_cast<LogindSleepCommands*>(userdata);
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(self->bus_, &raw, kLogind, kLogindPath,
                                       "org.freedesktop.DBus.Properties", "Get") < 0) {
        self->scheduleLidPoll();
        return 0;
    }
    MessagePtr call(raw);
    sd_bus_message_append(call.get(), "ss", kLogindManager, "LidClosed");
    std::weak_ptr<char> alive = self->alive_;
    int r = self->calls_.call(call.get(), kLogindTimeoutUsec, [self, alive](sd_bus_message* reply) {
        if (alive.expired() || !self->blanked_) {
            return;
        }
        int closed = 0;
        if (!sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_read(reply, "v", "b", &closed) >= 0) {
            self->lidSeen(closed != 0);
        }
        if (self->blanked_) {
            self->scheduleLidPoll();
        }
    });
    if (r < 0) {
        self->scheduleLidPoll();
    }
    return 0;
}

int LogindSleepCommands::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSleepCommands*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        std::strcmp(interface, kLogindManager) != 0) {
        return 0;
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) {
        return 0;
    }
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0) {
            return 0;
        }
        if (std::strcmp(name, "LidClosed") == 0) {
            int closed = 1;
            if (sd_bus_message_read(m, "v", "b", &closed) >= 0 && closed == 0) {
                self->restoreBacklight();
            }
            return 0;
        }
        if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) {
            return 0;
        }
    }
    return 0;
}

}  // namespace roduvera::helper

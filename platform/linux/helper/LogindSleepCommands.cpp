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
        done(blanker_.blank());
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
            done(logindUnreachable(error) ? -1 : 1);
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
    blanker_.restore();
    done(0);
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
                self->blanker_.restore();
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

#include "LogindSleepCommands.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "RoduveraIDs.h"

namespace roduvera::helper {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr sdbus::Method kInhibit{kLogind, kLogindPath, kLogindManager, "Inhibit"};
constexpr sdbus::Method kGetProperty{kLogind, kLogindPath, "org.freedesktop.DBus.Properties",
                                     "Get"};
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

// One client's commands: its share of the prohibition, and the machine's backlight.
class LogindSleepCommands::Client final : public SleepCommandRunner {
  public:
    explicit Client(LogindSleepCommands& owner) : owner_(owner), share_(owner.holds_.newShare()) {}

    void run(SleepCommand command, Done done) override {
        switch (command) {
            case SleepCommand::prohibitSleep:
                share_->prohibit(std::move(done));
                return;
            case SleepCommand::allowSleep:
                share_->allow(std::move(done));
                return;
            case SleepCommand::displaySleepNow:
                owner_.displaySleepNow(std::move(done));
                return;
        }
        done(-1);  // no command of the three
    }

  private:
    LogindSleepCommands& owner_;
    std::unique_ptr<SleepHolds::Share> share_;
};

LogindSleepCommands::LogindSleepCommands(sd_bus* bus, BacklightBlanker& blanker, Log& log)
    : bus_(bus),
      blanker_(blanker),
      log_(log),
      holds_(*this, [this] { restoreBacklight(); }),
      calls_(bus, sdbus::PendingCalls::kSystemBusShare) {
    // The lid opening ends a display sleep: the backlight comes back on.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(bus_, &slot, kLogind, kLogindPath,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  &LogindSleepCommands::onPropertiesChanged, nullptr, this) >= 0) {
        lidWatch_.reset(slot);
    }
    followLogindOwner();
}

LogindSleepCommands::~LogindSleepCommands() = default;

std::unique_ptr<SleepCommandRunner> LogindSleepCommands::newClient() {
    return std::make_unique<Client>(*this);
}

LogindSleepCommands::InhibitFailure LogindSleepCommands::inhibitFailure(const char* errorName,
                                                                        const char* errorMessage,
                                                                        bool fromLogind) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    error.name = errorName;
    error.message = errorMessage;
    const std::string name = errorName != nullptr ? errorName : "an unnamed error";
    const std::string cause = errorMessage != nullptr && errorMessage[0] != '\0'
                                  ? name + " (" + errorMessage + ")"
                                  : name;
    if (!fromLogind && logindUnreachable(&error)) {
        return {-1,
                "[roduvera-helper] logind could not be asked for the sleep inhibitor: " + cause};
    }
    return {1, "[roduvera-helper] logind refused the sleep inhibitor: " + cause};
}

void LogindSleepCommands::take(Taken taken) {
    const std::string who(RoduveraIDs::appBundleID);
    auto handler = [this, taken](const sdbus::Reply& reply) {
        if (const sd_bus_error* error = reply.error()) {
            InhibitFailure failure =
                inhibitFailure(error->name, error->message, sentByLogind(reply.message()));
            log_.line(failure.line, Log::Priority::warning);
            taken(failure.status, UniqueFd());
            return;
        }
        int fd = -1;
        // The message owns the descriptor it carried; keep a copy of our own.
        UniqueFd inhibitor;
        if (sd_bus_message_read(reply.message(), "h", &fd) >= 0) {
            inhibitor = UniqueFd::duplicate(fd);
        }
        if (!inhibitor.valid()) {
            log_.line("[roduvera-helper] logind's answer to Inhibit carried no usable descriptor",
                      Log::Priority::error);
            taken(-1, UniqueFd());
            return;
        }
        taken(0, std::move(inhibitor));
    };
    const auto r = calls_.callMethod(
        kInhibit, kLogindTimeoutUsec, std::move(handler), "ssss", "sleep:handle-lid-switch",
        who.c_str(), "Keeping the laptop awake with the lid closed, as asked", "block");
    if (r < 0) {
        log_.line(std::string("[roduvera-helper] cannot send the Inhibit call to logind: ") +
                      std::strerror(static_cast<int>(-r)),
                  Log::Priority::warning);
        taken(-1, UniqueFd());
    }
}

void LogindSleepCommands::displaySleepNow(SleepCommandRunner::Done done) {
    int32_t status = blanker_.blank();
    if (status == 0 && !blanked_) {
        blanked_ = true;
        // Only an opening seen after this counts: a lid already open when the panel was put
        // to sleep does not wake it. The lid is asked about at once, so that a lid that opens
        // again within the first second is seen closed before.
        lidSeenClosed_ = false;
        askLid();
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
    static_cast<LogindSleepCommands*>(userdata)->askLid();
    return 0;
}

void LogindSleepCommands::askLid() {
    const auto r = calls_.callMethod(
        kGetProperty, kLogindTimeoutUsec,
        [this](const sdbus::Reply& reply) {
            if (!blanked_) {
                return;
            }
            int closed = 0;
            if (!reply.failed() && sd_bus_message_read(reply.message(), "v", "b", &closed) >= 0) {
                lidSeen(closed != 0);
            }
            if (blanked_) {
                scheduleLidPoll();
            }
        },
        "ss", kLogindManager, "LidClosed");
    if (r < 0) {
        scheduleLidPoll();
    }
}

int LogindSleepCommands::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSleepCommands*>(userdata);
    // Anyone may send this signal straight to the helper, and sd-bus lets it through as if it
    // came from logind: only the name's current owner is believed.
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || self->logindOwner_.empty() || self->logindOwner_ != sender) {
        return 0;
    }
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
            if (sd_bus_message_read(m, "v", "b", &closed) >= 0) {
                if (closed == 0) {
                    self->restoreBacklight();
                } else {
                    self->lidSeenClosed_ = true;
                }
            }
            return 0;
        }
        if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) {
            return 0;
        }
    }
    return 0;
}

void LogindSleepCommands::followLogindOwner() {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, sdbus::nameOwnerChangedRule(kLogind).c_str(),
                               &LogindSleepCommands::onLogindOwner, nullptr, this) >= 0) {
        ownerWatch_.reset(slot);
    }
    // Answered after the match is in place, so no change of owner falls between the two.
    // Without an answer the owner is learnt from the next change of owner; until then no
    // property signal is believed.
    (void)calls_.callMethod(
        sdbus::busDriver("GetNameOwner"), kLogindTimeoutUsec,
        [this](const sdbus::Reply& reply) {
            const char* owner = nullptr;
            if (!reply.failed() && sd_bus_message_read(reply.message(), "s", &owner) >= 0) {
                logindOwner_ = owner;
            }
        },
        "s", kLogind);
}

int LogindSleepCommands::onLogindOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const auto change = sdbus::readNameOwnerChanged(m);
    if (change && change->name == kLogind) {
        static_cast<LogindSleepCommands*>(userdata)->logindOwner_ = change->newOwner;
    }
    return 0;
}

}  // namespace roduvera::helper

#include "SenderWatch.h"

#include <cstring>
#include <utility>

namespace roduvera::helper {
namespace {

constexpr const char* kDriver = "org.freedesktop.DBus";
constexpr uint64_t kBusTimeoutUsec = 25'000'000;
constexpr const char* kNameOwnerChanged =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged'";

}  // namespace

SenderWatch::SenderWatch(sd_bus* bus, std::function<void(const std::string&)> gone)
    : bus_(bus), gone_(std::move(gone)), calls_(bus) {}

void SenderWatch::watch(const std::string& name) {
    if (watched_.contains(name)) {
        return;
    }
    Watched& entry = watched_[name];
    if (ownMatches_ >= kMaxOwnMatches || !ownMatch(name, entry)) {
        ++shared_;
        shareMatch();
    }
    // Sent after the match, so the bus answers it only once the match is in place: a name
    // that is still there now will be reported when it goes.
    confirmPresent(name);
}

bool SenderWatch::ownMatch(const std::string& name, Watched& entry) {
    // The bus only lets valid unique names send, so the name cannot break out of the quotes.
    std::string rule = std::string(kNameOwnerChanged) + ",arg0='" + name + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), &SenderWatch::onNameOwnerChanged,
                               &SenderWatch::onMatchInstalled, this) < 0) {
        return false;
    }
    entry.match.reset(slot);
    ++ownMatches_;
    return true;
}

void SenderWatch::shareMatch() {
    if (sharedMatch_) {
        return;
    }
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, kNameOwnerChanged, &SenderWatch::onNameOwnerChanged,
                               nullptr, this) >= 0) {
        sharedMatch_.reset(slot);
    }
}

void SenderWatch::confirmPresent(const std::string& name) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, kDriver, "/org/freedesktop/DBus", kDriver,
                                       "GetNameOwner") < 0) {
        return;
    }
    MessagePtr call(raw);
    if (sd_bus_message_append(call.get(), "s", name.c_str()) < 0) {
        return;
    }
    // Without an answer the name is watched as it is: its leaving still comes as a signal.
    (void)calls_.call(call.get(), kBusTimeoutUsec, [this, name](sd_bus_message* reply) {
        if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            left(name);
        }
    });
}

void SenderWatch::left(const std::string& name) {
    auto found = watched_.find(name);
    if (found == watched_.end()) {
        return;
    }
    if (found->second.match) {
        --ownMatches_;
    } else if (--shared_ == 0) {
        sharedMatch_.reset();
    }
    watched_.erase(found);
    gone_(name);
}

int SenderWatch::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // A signal addressed to the helper reaches this handler whoever sent it: sd-bus matches a
    // well-known sender against any unique one.
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::strcmp(sender, kDriver) != 0) {
        return 0;
    }
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) {
        return 0;
    }
    if (name[0] == ':' && newOwner[0] == '\0') {
        static_cast<SenderWatch*>(userdata)->left(name);
    }
    return 0;
}

int SenderWatch::onMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_error(m, nullptr)) {
        return 0;
    }
    // The bus refused the match (its limit on match rules): the shared match takes the names
    // whose own match is gone, and each is confirmed again behind it.
    auto* self = static_cast<SenderWatch*>(userdata);
    sd_bus_slot* failed = sd_bus_get_current_slot(self->bus_);
    for (auto& [name, entry] : self->watched_) {
        if (entry.match.get() == failed) {
            // sd-bus holds the slot for the duration of this callback.
            entry.match.reset();
            --self->ownMatches_;
            ++self->shared_;
            self->shareMatch();
            self->confirmPresent(name);
            break;
        }
    }
    return 0;
}

}  // namespace roduvera::helper

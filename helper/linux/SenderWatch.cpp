#include "SenderWatch.h"

#include <utility>

namespace roduvera::helper {
namespace {

constexpr uint64_t kBusTimeoutUsec = 25'000'000;

}  // namespace

SenderWatch::SenderWatch(sd_bus* bus, std::function<void(const std::string&)> gone)
    : bus_(bus), gone_(std::move(gone)), calls_(bus, sdbus::PendingCalls::kSystemBusShare) {}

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
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, sdbus::nameOwnerChangedRule(name).c_str(),
                               &SenderWatch::onNameOwnerChanged, &SenderWatch::onMatchInstalled,
                               this) < 0) {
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
    if (sd_bus_add_match_async(bus_, &slot, sdbus::nameOwnerChangedRule().c_str(),
                               &SenderWatch::onNameOwnerChanged, nullptr, this) >= 0) {
        sharedMatch_.reset(slot);
    }
}

void SenderWatch::confirmPresent(const std::string& name) {
    // Without an answer the name is watched as it is: its leaving still comes as a signal.
    (void)calls_.callMethod(
        sdbus::busDriver("GetNameOwner"), kBusTimeoutUsec,
        [this, name](const sdbus::Reply& reply) {
            if (reply.failedWith(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
                left(name);
            }
        },
        "s", name.c_str());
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
    const auto change = sdbus::readNameOwnerChanged(m);
    if (change && change->name.starts_with(':') && change->newOwner.empty()) {
        static_cast<SenderWatch*>(userdata)->left(std::string(change->name));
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

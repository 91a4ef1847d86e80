// Tells when a client's unique name leaves the bus. Each watched name gets a match of its own,
// so the helper hears nothing of other connections coming and going; past kMaxOwnMatches
// names (the system bus allows a connection 512 match rules) the rest share one match on every
// name change. Only the bus driver itself may say that a name left: a signal sent straight to
// the helper by anyone else is ignored.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "PendingCalls.h"
#include "SdBus.h"

namespace roduvera::helper {

class SenderWatch {
  public:
    static constexpr std::size_t kMaxOwnMatches = 200;

    SenderWatch(sd_bus* bus, std::function<void(const std::string& name)> gone);
    SenderWatch(const SenderWatch&) = delete;
    SenderWatch& operator=(const SenderWatch&) = delete;

    // Starts watching a unique name; gone runs once when it has left, also when it had left
    // already. Watching a watched name again changes nothing.
    void watch(const std::string& name);

    std::size_t watched() const { return watched_.size(); }

  private:
    struct Watched {
        sdbus::SlotPtr match;  // none while the shared match covers the name
    };

    bool ownMatch(const std::string& name, Watched& entry);
    void shareMatch();
    void confirmPresent(const std::string& name);
    void left(const std::string& name);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*);

    sd_bus* bus_;
    std::function<void(const std::string&)> gone_;
    std::map<std::string, Watched, std::less<>> watched_;
    std::size_t ownMatches_ = 0;
    std::size_t shared_ = 0;  // names covered by sharedMatch_
    sdbus::SlotPtr sharedMatch_;
    sdbus::PendingCalls calls_;
};

}  // namespace roduvera::helper

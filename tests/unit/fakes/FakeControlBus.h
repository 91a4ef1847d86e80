#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ControlBus.h"
#include "Observers.h"

namespace roduvera::testing {

// The session bus as the command line sees it: the published state, the signals, and clients
// that can leave.
class FakeControlBus final : public ControlBus {
  public:
    ControlRequests* requests = nullptr;
    // On of every publication that changed it, and the state last published.
    std::vector<bool> published;
    std::string lastReason;
    ControlState state;
    std::vector<std::string> turnedOffSignals;
    std::map<std::string, Observers> clients;

    void serve(ControlRequests& r) override { requests = &r; }
    void publish(const ControlState& s) override {
        if (published.empty() || published.back() != s.on) {
            published.push_back(s.on);
        }
        lastReason = s.lastReason;
        state = s;
    }
    void turnedOff(const std::string& sentence) override { turnedOffSignals.push_back(sentence); }
    std::unique_ptr<Subscription> watchClient(const std::string& client,
                                              std::function<void()> gone) override {
        return clients[client].add(std::move(gone));
    }
    void leave(const std::string& client) { clients[client].fire(); }
    bool on() const { return !published.empty() && published.back(); }
};

}  // namespace roduvera::testing

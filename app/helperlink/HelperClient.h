#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HelperError.h"
#include "HelperTransport.h"
#include "MainQueue.h"

namespace roduvera {

// The application's only way to talk to the helper. Completions always arrive on the main
// queue.
class HelperClient {
  public:
    HelperClient(HelperTransport& transport, MainQueue& mainQueue);
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    void setDisableSleep(bool disable, std::function<void(std::optional<HelperError>)> completion);
    void sleepDisplayNow(std::function<void(std::optional<std::string>)> completion);
    // True when the helper answered, whatever it said (a refusal included).
    void probeReachable(std::function<void(bool)> completion);
    // Blocks for at most timeout seconds. Sent on the cached connection, the one whose sleep
    // hold it changes (the helper keeps one per connection); when it fails or no answer comes in
    // time, that connection is closed, so the helper lifts the hold by itself however it was
    // held up.
    bool setDisableSleepSync(bool disable, double timeout = 2.0);
    void disconnect();

    // Runs on the main queue when the cached connection ends without being asked to: the
    // helper's bus name lost its owner (the helper stopped) or the bus went away.
    void setOnConnectionLost(std::function<void()> lost);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace roduvera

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
    void probeReachable(std::function<void(bool)> completion);
    // Blocks for at most timeout seconds on a one-shot connection of its own. Allowing sleep
    // ends the cached connection first, and with it what the helper holds for it.
    bool setDisableSleepSync(bool disable, double timeout = 2.0);
    void disconnect();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace roduvera

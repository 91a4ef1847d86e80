// The helper protocol as served to one client connection: switches the system sleep
// prohibition, puts the display to sleep and reports the helper's version.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Lifetime.h"
#include "Log.h"
#include "SleepCommandRunner.h"

namespace roduvera::helper {

class HelperImplementation {
  public:
    using Reply = std::function<void(std::optional<std::string> message)>;

    HelperImplementation(SleepCommandRunner& runner, Log& log);

    // True once this connection has switched the prohibition on and not off again since.
    bool disableSleepActive() const { return disableSleepActive_; }

    void setDisableSleep(bool disable, Reply reply);
    void sleepDisplayNow(Reply reply);
    void helperVersion(std::function<void(std::string version)> reply);

  private:
    // Runs the command and answers with its outcome; succeeded runs first when it exited
    // with 0.
    void run(SleepCommand command, Reply reply, std::function<void()> succeeded);

    SleepCommandRunner& runner_;
    Log& log_;
    bool disableSleepActive_ = false;
    // Answers of the runner that arrive after this object has gone are dropped.
    Lifetime lifetime_;
};

}  // namespace roduvera::helper

// The helper's three sleep commands, and the ports that carry them out: one runner per client,
// handed out by the machine's service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace roduvera::helper {

enum class SleepCommand {
    prohibitSleep,    // keep the machine awake: this client's share of the prohibition
    allowSleep,       // give this client's share back
    displaySleepNow,  // switch the internal panel off until the lid opens or sleep is allowed
};

// Runs one client's sleep commands and answers each with its exit status: 0 done, non-zero
// refused, -1 could not be run at all. The answer may come later (from the event loop) or before
// run() returns; it comes exactly once, unless the runner is destroyed first.
//
// What the prohibit-sleep command holds is this client's own share of the prohibition: only
// this runner's allow-sleep command gives it back, or the runner's end.
class SleepCommandRunner {
  public:
    using Done = std::function<void(int32_t status)>;
    virtual ~SleepCommandRunner() = default;
    virtual void run(SleepCommand command, Done done) = 0;
};

// The machine's sleep commands, shared by the helper's clients. The machine stays awake while
// any client's share is held, so one client allowing sleep, or going away, never ends another's
// prohibition. Runners must not outlive the service.
class SleepCommandService {
  public:
    virtual ~SleepCommandService() = default;
    // A runner for one more client, holding nothing yet.
    virtual std::unique_ptr<SleepCommandRunner> newClient() = 0;
};

}  // namespace roduvera::helper

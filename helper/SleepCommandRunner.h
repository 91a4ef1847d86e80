// The sleep commands the helper carries out, as argument lists of the system's power tool, and
// the port that carries them out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace roduvera::helper {

namespace SleepCommands {
inline const std::vector<std::string> kProhibitSleep{"-a", "disablesleep", "1"};
inline const std::vector<std::string> kAllowSleep{"-a", "disablesleep", "0"};
inline const std::vector<std::string> kDisplaySleepNow{"displaysleepnow"};
}  // namespace SleepCommands

// Runs one sleep command and answers its exit status: 0 done, non-zero refused, -1 could not
// be run at all. The answer may come later (from the event loop) or before run() returns; it
// comes exactly once, unless the runner is destroyed first.
class SleepCommandRunner {
  public:
    using Done = std::function<void(int32_t status)>;
    virtual ~SleepCommandRunner() = default;
    virtual void run(const std::vector<std::string>& arguments, Done done) = 0;
};

}  // namespace roduvera::helper

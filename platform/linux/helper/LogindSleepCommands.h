// The sleep commands carried out on Linux, inside the helper:
//   "-a disablesleep 1"  takes a logind block inhibitor on sleep and the lid switch and keeps
//                        it; logind unreachable answers -1, logind refusing answers 1;
//   "-a disablesleep 0"  closes it and switches the backlight back on;
//   "displaysleepnow"    switches the internal panel's backlight off until the lid opens or
//                        sleep is allowed again. logind does not announce every change of
//                        LidClosed, so while the panel is dark the lid is also asked about
//                        once a second.
// The prohibition is one system-wide state, as the setting it stands in for: any client's
// "disablesleep 0" lifts it for all of them.
#pragma once

#include <memory>

#include "BacklightBlanker.h"
#include "SdBus.h"
#include "SleepCommandRunner.h"

namespace roduvera::helper {

class LogindSleepCommands final : public SleepCommandRunner {
  public:
    LogindSleepCommands(sd_bus* bus, BacklightBlanker& blanker);
    LogindSleepCommands(const LogindSleepCommands&) = delete;
    LogindSleepCommands& operator=(const LogindSleepCommands&) = delete;

    void run(const std::vector<std::string>& arguments, Done done) override;

    bool holdsInhibitor() const { return inhibitor_.valid(); }

  private:
    void prohibitSleep(Done done);
    void allowSleep(Done done);
    void displaySleepNow(Done done);
    void restoreBacklight();
    void scheduleLidPoll();
    void lidSeen(bool closed);
    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onLidPoll(sd_event_source* source, uint64_t usec, void* userdata);

    sd_bus* bus_;
    BacklightBlanker& blanker_;
    UniqueFd inhibitor_;
    SlotPtr lidWatch_;
    EventSourcePtr lidPoll_;
    bool blanked_ = false;
    bool lidSeenClosed_ = false;
    // Declared last: pending calls are cancelled before the members their handlers touch go.
    AsyncCalls calls_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace roduvera::helper

// The sleep commands carried out on Linux, inside the helper:
//   "-a disablesleep 1"  takes a logind block inhibitor on sleep and the lid switch and keeps
//                        it; logind unreachable answers -1, logind refusing answers 1;
//                        requests arriving while logind is asked share that one call;
//   "-a disablesleep 0"  closes it and switches the backlight back on;
//   "displaysleepnow"    switches the internal panel's backlight off until the lid opens or
//                        sleep is allowed again. logind does not announce every change of
//                        LidClosed, so while the panel is dark the lid is also asked about
//                        once a second
//                        from the moment it goes dark. Of the PropertiesChanged signals only
//                        those of logind's current owner count: anyone can send one.
// The prohibition is one system-wide state, as the setting it stands in for: any client's
// "disablesleep 0" lifts it for all of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
    void askLid();
    void followLogindOwner();
    static int onLogindOwner(sd_bus_message* m, void* userdata, sd_bus_error*);
    int32_t takeInhibitor(sd_bus_message* reply, bool current);
    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onLidPoll(sd_event_source* source, uint64_t usec, void* userdata);

    sd_bus* bus_;
    BacklightBlanker& blanker_;
    // One Inhibit call in flight, and those waiting for its answer.
    struct InhibitCall {
        uint64_t generation = 0;
        std::vector<Done> waiters;
    };

    UniqueFd inhibitor_;
    std::shared_ptr<InhibitCall> inhibitCall_;
    uint64_t generation_ = 0;  // counts the times sleep was allowed
    SlotPtr lidWatch_;
    SlotPtr ownerWatch_;
    std::string logindOwner_;  // the unique name of org.freedesktop.login1, empty without one
    EventSourcePtr lidPoll_;
    bool blanked_ = false;
    bool lidSeenClosed_ = false;
    // Declared last: pending calls are cancelled before the members their handlers touch go.
    AsyncCalls calls_;
};

}  // namespace roduvera::helper

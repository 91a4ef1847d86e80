// The sleep commands carried out on Linux, inside the helper, for each client:
//   prohibitSleep    takes a logind block inhibitor on sleep and the lid switch and keeps its
//                    descriptor as this client's share; logind unreachable answers -1, logind
//                    refusing answers 1, each logged with logind's error. Clients arming while
//                    logind is asked share that one call, each keeping a descriptor of its own
//                    for the inhibitor it brings;
//   allowSleep       closes this client's descriptor: the machine may sleep again once no
//                    client holds one, and then the backlight comes back on;
//   displaySleepNow  switches the internal panel's backlight off until the lid opens or sleep
//                    is allowed again. logind does not announce every change of LidClosed, so
//                    while the panel is dark the lid is also asked about once a second from the
//                    moment it goes dark. Of the PropertiesChanged signals only those of
//                    logind's current owner count: anyone can send one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "BacklightBlanker.h"
#include "Log.h"
#include "PendingCalls.h"
#include "SdBus.h"
#include "SleepCommandRunner.h"
#include "SleepHolds.h"

namespace roduvera::helper {

class LogindSleepCommands final : public SleepCommandService, private InhibitorSource {
  public:
    LogindSleepCommands(sd_bus* bus, BacklightBlanker& blanker, Log& log);
    LogindSleepCommands(const LogindSleepCommands&) = delete;
    LogindSleepCommands& operator=(const LogindSleepCommands&) = delete;
    ~LogindSleepCommands() override;

    std::unique_ptr<SleepCommandRunner> newClient() override;

    // What a failed Inhibit call means: the status the prohibit-sleep command answers (1 logind
    // refused, -1 logind could not be asked) and the line that says why. fromLogind: the error
    // came from logind's own connection, not from the bus or sd-bus.
    struct InhibitFailure {
        int32_t status;
        std::string line;
    };
    static InhibitFailure inhibitFailure(const char* errorName, const char* errorMessage,
                                         bool fromLogind);

  private:
    class Client;

    void take(Taken taken) override;
    void displaySleepNow(SleepCommandRunner::Done done);
    void restoreBacklight();
    void scheduleLidPoll();
    void lidSeen(bool closed);
    void askLid();
    void followLogindOwner();
    static int onLogindOwner(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onLidPoll(sd_event_source* source, uint64_t usec, void* userdata);

    sd_bus* bus_;
    BacklightBlanker& blanker_;
    Log& log_;
    SleepHolds holds_;
    sdbus::SlotPtr lidWatch_;
    sdbus::SlotPtr ownerWatch_;
    std::string logindOwner_;  // the unique name of org.freedesktop.login1, empty without one
    sdbus::EventSourcePtr lidPoll_;
    bool blanked_ = false;
    bool lidSeenClosed_ = false;
    // Declared last: pending calls are cancelled before the members their handlers touch go.
    sdbus::PendingCalls calls_;
};

}  // namespace roduvera::helper

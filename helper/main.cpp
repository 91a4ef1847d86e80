// roduvera-helper: the privileged daemon on the system bus. It lifts any sleep prohibition
// left from an earlier run, then serves the helper protocol to the trusted application until
// it is stopped.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "BacklightBlanker.h"
#include "HelperBusService.h"
#include "HelperDelegate.h"
#include "JournalLog.h"
#include "LogindSleepCommands.h"
#include "PeerIdentity.h"
#include "RoduveraIDs.h"
#include "SdBus.h"
#include "roduvera/BuildConfig.h"

using namespace roduvera;
using namespace roduvera::helper;

namespace {

int fail(Log& log, const char* what, int r) {
    log.line(std::string("[roduvera-helper] ") + what + ": " + std::strerror(-r));
    return 1;
}

}  // namespace

int main() {
    JournalLog log;
    log.line("[roduvera-helper] launch uid=" + std::to_string(getuid()) +
             " version=" + std::string(RoduveraIDs::helperVersion));

    sd_event* rawEvent = nullptr;
    int r = sd_event_default(&rawEvent);
    if (r < 0) {
        return fail(log, "cannot create the event loop", r);
    }
    EventPtr event(rawEvent);

    // A stop request ends the loop, so the backlight can be put back before the process goes.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    sd_event_source* rawSource = nullptr;
    sd_event_add_signal(event.get(), &rawSource, SIGTERM, nullptr, nullptr);
    EventSourcePtr onTerm(rawSource);
    sd_event_add_signal(event.get(), &rawSource, SIGINT, nullptr, nullptr);
    EventSourcePtr onInt(rawSource);

    sd_bus* rawBus = nullptr;
    r = sd_bus_open_system(&rawBus);
    if (r < 0) {
        return fail(log, "cannot connect to the system bus", r);
    }
    BusPtr bus(rawBus);
    sd_bus_set_exit_on_disconnect(bus.get(), 1);
    r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        return fail(log, "cannot attach to the event loop", r);
    }

    BacklightBlanker blanker(std::string(build::kSysfsRoot), std::string(build::kRunDir));
    LogindSleepCommands runner(bus.get(), blanker);
    PeerIdentity identity(bus.get());
    HelperDelegate delegate(runner, identity, log);
    HelperBusService service(bus.get(), delegate);
    r = service.start();
    if (r < 0) {
        return fail(log, "cannot export the helper object", r);
    }

    // Clients can reach the helper only once the leftover prohibition is gone.
    resetDisableSleep(runner, [&] {
        int n = service.requestName();
        if (n < 0) {
            fail(log, "cannot own the helper's bus name", n);
            sd_event_exit(event.get(), 1);
        }
    });

    r = sd_event_loop(event.get());
    resetDisableSleep(runner, nullptr);
    return r != 0 ? 1 : 0;
}

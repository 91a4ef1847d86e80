// roduvera-helper: the privileged daemon on the system bus. It lifts any sleep prohibition
// left from an earlier run, then serves the helper protocol to the trusted application until
// it is stopped.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "BacklightBlanker.h"
#include "CallerSession.h"
#include "HelperBusService.h"
#include "HelperDelegate.h"
#include "JournalLog.h"
#include "LogindSleepCommands.h"
#include "PeerIdentity.h"
#include "PolkitAuthority.h"
#include "RoduveraIDs.h"
#include "SdBus.h"
#include "roduvera/BuildConfig.h"

using namespace roduvera;
using namespace roduvera::helper;

namespace {

int fail(Log& log, const char* what, int r) {
    log.line(std::string("[roduvera-helper] ") + what + ": " + std::strerror(-r),
             Log::Priority::error);
    return 1;
}

constexpr const char* kUsage =
    "Usage: roduvera-helper [--help | --version]\n"
    "The roduvera helper: keeps the laptop awake with its lid closed while the roduvera\n"
    "application asks for it. The system bus starts it as root, with no options.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the helper's version and exit\n";

// -1: go on and serve; otherwise the exit status. Nothing here touches a bus.
int handleArguments(int argc, char** argv) {
    if (argc == 1) {
        return -1;
    }
    std::string_view option = argv[1];
    if (argc == 2 && option == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && option == "--version") {
        std::printf("roduvera-helper %.*s\n", static_cast<int>(RoduveraIDs::helperVersion.size()),
                    RoduveraIDs::helperVersion.data());
        return 0;
    }
    std::string_view bad = option == "--help" || option == "--version" ? argv[2] : option;
    std::fprintf(stderr, "roduvera-helper: unknown option '%.*s' (try --help)\n",
                 static_cast<int>(bad.size()), bad.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = handleArguments(argc, argv); status >= 0) {
        return status;
    }
    JournalLog log;
    log.line("[roduvera-helper] launch uid=" + std::to_string(getuid()) +
             " version=" + std::string(RoduveraIDs::helperVersion));

    sd_event* rawEvent = nullptr;
    int r = sd_event_default(&rawEvent);
    if (r < 0) {
        return fail(log, "cannot create the event loop", r);
    }
    sdbus::EventPtr event(rawEvent);

    // A stop request ends the loop, so the backlight can be put back before the process goes.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) < 0) {
        return fail(log, "cannot block the stop signals", -errno);
    }
    sd_event_source* rawTerm = nullptr;
    r = sd_event_add_signal(event.get(), &rawTerm, SIGTERM, nullptr, nullptr);
    if (r < 0) {
        return fail(log, "cannot watch for SIGTERM", r);
    }
    sdbus::EventSourcePtr onTerm(rawTerm);
    sd_event_source* rawInt = nullptr;
    r = sd_event_add_signal(event.get(), &rawInt, SIGINT, nullptr, nullptr);
    if (r < 0) {
        return fail(log, "cannot watch for SIGINT", r);
    }
    sdbus::EventSourcePtr onInt(rawInt);

    sd_bus* rawBus = nullptr;
    r = sd_bus_open_system(&rawBus);
    if (r < 0) {
        return fail(log, "cannot connect to the system bus", r);
    }
    // Flushed at the end: replies still queued then reach their callers before the process
    // goes.
    sdbus::FlushingBusPtr bus(rawBus);
    sd_bus_set_exit_on_disconnect(bus.get(), 1);
    r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        return fail(log, "cannot attach to the event loop", r);
    }

    BacklightBlanker blanker(std::string(build::kSysfsRoot), std::string(build::kRunDir), log);
    LogindSleepCommands sleep(bus.get(), blanker, log);
    // The daemon's own runner holds no share: its allow-sleep only undoes what an earlier run
    // left behind, and, at the end, what the clients left.
    const std::unique_ptr<SleepCommandRunner> own = sleep.newClient();
    {
        TrustedClients trustedClients(std::filesystem::path(build::kRunDir) / "clients");
        PeerIdentity identity(bus.get(), trustedClients, log);
        CallerSession sessions(bus.get());
        PolkitAuthority polkit(bus.get(), sessions);
        BothVerifiers verifier(identity, polkit);
        HelperDelegate delegate(sleep, verifier, log);
        HelperBusService service(bus.get(), delegate);
        r = service.start();
        if (r < 0) {
            return fail(log, "cannot export the helper object", r);
        }

        // The name first: a second instance must leave the running one's panel and record
        // alone. No request is served before the loop runs, so clients still find the leftover
        // prohibition gone.
        r = service.requestName();
        if (r < 0) {
            return fail(log, "cannot own the helper's bus name", r);
        }
        resetDisableSleep(*own, nullptr);

        r = sd_event_loop(event.get());
    }
    // Every client's share has gone with its connection.
    resetDisableSleep(*own, nullptr);
    return r != 0 ? 1 : 0;
}

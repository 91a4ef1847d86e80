// roduvera-test-client: speaks the helper protocol for the tests; it is the trusted application
// executable of the test build.
//
//   roduvera-test-client
//       One bus connection. Prints "ready <unique name>", then reads commands from stdin, one a
//       line — version, arm, disarm, display, quit — and answers each with one line:
//       "ok", "ok <string>" or "error <error name> <message>". End of input also quits.
//   roduvera-test-client --time N DESTINATION PATH INTERFACE METHOD
//       N calls in a row on one connection; prints "median_us <m> p90_us <p> p99_us <q>".
//   roduvera-test-client --swarm N
//       N connections at once, each arming and then disarming; prints
//       "answered <calls answered> of <calls> errors <error replies>".
#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "HelperProtocol.h"
#include "PendingCalls.h"
#include "SdBus.h"

namespace {

namespace proto = roduvera::HelperProtocol;
namespace sdbus = roduvera::sdbus;

// A command's own connection: what it sent goes out before it exits.
sdbus::FlushingBusPtr openBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return nullptr;
    }
    return sdbus::FlushingBusPtr(bus);
}

sdbus::Method helper(std::string_view member) {
    return {proto::kBusName.data(), proto::kObjectPath.data(), proto::kInterface.data(),
            member.data()};
}

std::string helperCall(sd_bus* bus, const std::string& command) {
    sdbus::BlockingReply reply;
    if (command == "version") {
        reply = sdbus::callAndWait(bus, helper(proto::kHelperVersion), 0, nullptr);
    } else if (command == "arm" || command == "disarm") {
        reply = sdbus::callAndWait(bus, helper(proto::kSetDisableSleep), 0, "b",
                                   command == "arm" ? 1 : 0);
    } else if (command == "display") {
        reply = sdbus::callAndWait(bus, helper(proto::kSleepDisplayNow), 0, nullptr);
    } else {
        return "error unknown-command " + command;
    }
    if (reply.r < 0) {
        const sd_bus_error* error = reply.error.get();
        return std::string("error ") + (error->name ? error->name : "?") + " " +
               (error->message ? error->message : std::strerror(-reply.r));
    }
    if (command == "version") {
        const char* version = nullptr;
        return sd_bus_message_read(reply.message.get(), "s", &version) >= 0
                   ? std::string("ok ") + version
                   : "error bad-reply";
    }
    return "ok";
}

int interactive() {
    sdbus::FlushingBusPtr bus = openBus();
    if (!bus) {
        std::puts("error cannot-connect");
        return 1;
    }
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus.get(), &unique);
    std::printf("ready %s\n", unique ? unique : "?");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") {
            break;
        }
        if (line.empty()) {
            continue;
        }
        std::printf("%s\n", helperCall(bus.get(), line).c_str());
        std::fflush(stdout);
    }
    return 0;
}

int timeCalls(int n, const char* dest, const char* path, const char* iface, const char* method) {
    sdbus::FlushingBusPtr bus = openBus();
    if (!bus) {
        return 1;
    }
    std::vector<double> micros;
    for (int i = 0; i < n; ++i) {
        auto start = std::chrono::steady_clock::now();
        const sdbus::BlockingReply reply =
            sdbus::callAndWait(bus.get(), {dest, path, iface, method}, 0, nullptr);
        auto end = std::chrono::steady_clock::now();
        if (reply.r < 0) {
            std::fprintf(stderr, "call failed: %s\n", std::strerror(-reply.r));
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("median_us %.1f p90_us %.1f p99_us %.1f\n", micros[micros.size() / 2],
                micros[micros.size() * 9 / 10], micros[micros.size() * 99 / 100]);
    return 0;
}

struct Swarm {
    int answered = 0;
    int errors = 0;
    int done = 0;
    int total = 0;
    sd_event* event = nullptr;

    void clientDone() {
        if (++done == total) {
            sd_event_exit(event, 0);
        }
    }
};

// One connection of the swarm: it arms, then disarms.
struct SwarmClient {
    SwarmClient(sdbus::FlushingBusPtr connected, Swarm& s)
        : bus(std::move(connected)), calls(bus.get()), swarm(s) {}

    // Sends the step; false when it could not be sent.
    bool send(bool arm) {
        return calls.callMethod(
                   helper(proto::kSetDisableSleep), 0,
                   [this, arm](const sdbus::Reply& reply) {
                       swarm.answered++;
                       if (reply.failed()) {
                           swarm.errors++;
                       }
                       if (!arm || !send(false)) {
                           swarm.clientDone();
                       }
                   },
                   "b", arm ? 1 : 0) >= 0;
    }

    sdbus::FlushingBusPtr bus;
    sdbus::PendingCalls calls;
    Swarm& swarm;
};

int swarm(int n) {
    // One descriptor per connection.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    sd_event* rawEvent = nullptr;
    sd_event_new(&rawEvent);
    const sdbus::EventPtr event(rawEvent);
    Swarm state;
    state.event = event.get();
    state.total = n;
    std::vector<std::unique_ptr<SwarmClient>> clients;
    for (int i = 0; i < n; ++i) {
        sdbus::FlushingBusPtr bus = openBus();
        if (!bus || sd_bus_attach_event(bus.get(), event.get(), 0) < 0) {
            std::fprintf(stderr, "connection %d failed\n", i);
            state.total = i;
            break;
        }
        clients.push_back(std::make_unique<SwarmClient>(std::move(bus), state));
    }
    for (auto& client : clients) {
        if (!client->send(true)) {
            state.done++;
        }
    }
    if (state.done < state.total) {
        sd_event_loop(event.get());
    }
    std::printf("answered %d of %d errors %d\n", state.answered, 2 * n, state.errors);
    clients.clear();
    return state.answered == 2 * n && state.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--time") == 0) {
        return timeCalls(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--swarm") == 0) {
        return swarm(std::atoi(argv[2]));
    }
    if (argc == 1) {
        return interactive();
    }
    std::fputs("usage: roduvera-test-client [--time N DEST PATH IFACE METHOD | --swarm N]\n",
               stderr);
    return 2;
}

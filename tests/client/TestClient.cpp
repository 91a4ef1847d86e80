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

namespace {

namespace proto = roduvera::HelperProtocol;

struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

BusPtr openBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return nullptr;
    }
    return BusPtr(bus);
}

constexpr uint64_t kTimeoutUsec = 60'000'000;

std::string helperCall(sd_bus* bus, const std::string& command) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = -EINVAL;
    const char* helper = proto::kBusName.data();
    const char* path = proto::kObjectPath.data();
    const char* iface = proto::kInterface.data();
    if (command == "version") {
        r = sd_bus_call_method(bus, helper, path, iface, proto::kHelperVersion.data(), &error,
                               &reply, "");
    } else if (command == "arm" || command == "disarm") {
        r = sd_bus_call_method(bus, helper, path, iface, proto::kSetDisableSleep.data(), &error,
                               &reply, "b", command == "arm" ? 1 : 0);
    } else if (command == "display") {
        r = sd_bus_call_method(bus, helper, path, iface, proto::kSleepDisplayNow.data(), &error,
                               &reply, "");
    } else {
        return "error unknown-command " + command;
    }
    MessagePtr owned(reply);
    std::string out;
    if (r < 0) {
        out = std::string("error ") + (error.name ? error.name : "?") + " " +
              (error.message ? error.message : std::strerror(-r));
    } else if (command == "version") {
        const char* version = nullptr;
        out = sd_bus_message_read(reply, "s", &version) >= 0 ? std::string("ok ") + version
                                                             : "error bad-reply";
    } else {
        out = "ok";
    }
    sd_bus_error_free(&error);
    return out;
}

int interactive() {
    BusPtr bus = openBus();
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
    BusPtr bus = openBus();
    if (!bus) {
        return 1;
    }
    std::vector<double> micros;
    for (int i = 0; i < n; ++i) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        auto start = std::chrono::steady_clock::now();
        int r = sd_bus_call_method(bus.get(), dest, path, iface, method, &error, &reply, "");
        auto end = std::chrono::steady_clock::now();
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0) {
            std::fprintf(stderr, "call failed: %s\n", std::strerror(-r));
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("median_us %.1f p90_us %.1f p99_us %.1f\n", micros[micros.size() / 2],
                micros[micros.size() * 9 / 10], micros[micros.size() * 99 / 100]);
    return 0;
}

struct SwarmClient {
    BusPtr bus;
    SlotPtr pending;
    int step = 0;  // 0 arming, 1 disarming, 2 done
};

struct Swarm {
    int answered = 0;
    int errors = 0;
    int done = 0;
    int total = 0;
    sd_event* event = nullptr;
};

struct SwarmCall {
    Swarm* swarm;
    SwarmClient* client;
};

int sendStep(SwarmClient& client, SwarmCall* context);

int onSwarmReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* context = static_cast<SwarmCall*>(userdata);
    Swarm& swarm = *context->swarm;
    SwarmClient& client = *context->client;
    swarm.answered++;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        swarm.errors++;
    }
    client.step++;
    if (client.step == 2 || sendStep(client, context) < 0) {
        if (++swarm.done == swarm.total) {
            sd_event_exit(swarm.event, 0);
        }
    }
    return 0;
}

int sendStep(SwarmClient& client, SwarmCall* context) {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(client.bus.get(), &slot, proto::kBusName.data(),
                                     proto::kObjectPath.data(), proto::kInterface.data(),
                                     proto::kSetDisableSleep.data(), onSwarmReply, context, "b",
                                     client.step == 0 ? 1 : 0);
    client.pending.reset(slot);
    return r;
}

int swarm(int n) {
    // One descriptor per connection.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    sd_event* event = nullptr;
    sd_event_new(&event);
    Swarm state;
    state.event = event;
    state.total = n;
    std::vector<std::unique_ptr<SwarmClient>> clients;
    std::vector<std::unique_ptr<SwarmCall>> contexts;
    for (int i = 0; i < n; ++i) {
        auto client = std::make_unique<SwarmClient>();
        client->bus = openBus();
        if (!client->bus || sd_bus_attach_event(client->bus.get(), event, 0) < 0) {
            std::fprintf(stderr, "connection %d failed\n", i);
            state.total = i;
            break;
        }
        contexts.push_back(std::make_unique<SwarmCall>(SwarmCall{&state, client.get()}));
        clients.push_back(std::move(client));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (sendStep(*clients[i], contexts[i].get()) < 0) {
            state.done++;
        }
    }
    if (state.done < state.total) {
        sd_event_loop(event);
    }
    std::printf("answered %d of %d errors %d\n", state.answered, 2 * n, state.errors);
    clients.clear();
    sd_event_unref(event);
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

// Two ends of one D-Bus connection with no bus daemon between them, over a socket pair: a peer
// of the test's own for code that makes calls with sd-bus. The service end exports one object:
//   Echo(s) → s         answered at once
//   Size(s) → u         the argument's length, answered at once
//   Fail(ss)            the error named by the first argument, the second its message
//   Hold(s) → s         answered only when the test releases it, with its own argument
// Every call's argument is recorded as it arrives. Neither end runs by itself: the test
// drives both (an sd-event loop, or Qt's), and they greet each other once driven.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "SdBus.h"

namespace roduvera::testing {

class PeerBus {
  public:
    static constexpr const char* kPath = "/it/ruvev/roduvera/test";
    static constexpr const char* kInterface = "it.ruvev.roduvera.Test";

    PeerBus() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
            ADD_FAILURE() << "no socket pair";
            return;
        }
        service_ = open(fds[0], true);
        client_ = open(fds[1], false);
        sd_bus_slot* slot = nullptr;
        if (!service_ ||
            sd_bus_add_object_vtable(service_.get(), &slot, kPath, kInterface, kVtable, this) < 0) {
            ADD_FAILURE() << "cannot export the test object";
        }
        object_.reset(slot);
    }

    static sdbus::Method method(const char* member) { return {nullptr, kPath, kInterface, member}; }

    sd_bus* client() const { return client_.get(); }
    sd_bus* service() const { return service_.get(); }
    // Hand an end over, for code that takes a connection over.
    sd_bus* takeClient() { return client_.release(); }
    sd_bus* takeService() { return service_.release(); }
    // The service end goes away, as a peer that exits does.
    void closeService() {
        object_.reset();
        held_.clear();
        service_.reset();
    }

    const std::vector<std::string>& arrived() const { return arrived_; }
    std::size_t held() const { return held_.size(); }
    // Answers the held call that arrived first.
    void releaseOldest() { release(0); }
    // Answers the held call that arrived index-th (from 0) of those still held.
    void release(std::size_t index) {
        sdbus::MessagePtr call = std::move(held_.at(index));
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
        const char* text = nullptr;
        sd_bus_message_rewind(call.get(), true);
        sd_bus_message_read(call.get(), "s", &text);
        sd_bus_reply_method_return(call.get(), "s", text);
    }

  private:
    static sdbus::ClosingBusPtr open(int fd, bool server) {
        sd_bus* raw = nullptr;
        if (sd_bus_new(&raw) < 0) {
            return nullptr;
        }
        sdbus::ClosingBusPtr bus(raw);
        sd_id128_t id{};
        if (sd_bus_set_fd(raw, fd, fd) < 0 ||
            (server && (sd_id128_randomize(&id) < 0 || sd_bus_set_server(raw, 1, id) < 0)) ||
            sd_bus_start(raw) < 0) {
            ADD_FAILURE() << "cannot start the " << (server ? "service" : "client") << " end";
            return nullptr;
        }
        return bus;
    }

    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<PeerBus*>(userdata);
        const std::string member = sd_bus_message_get_member(m);
        const char* text = nullptr;
        int r = sd_bus_message_read(m, "s", &text);
        if (r < 0) {
            return r;
        }
        self->arrived_.push_back(text);
        if (member == "Echo") {
            return sd_bus_reply_method_return(m, "s", text);
        }
        if (member == "Size") {
            return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(std::strlen(text)));
        }
        if (member == "Fail") {
            const char* message = nullptr;
            if ((r = sd_bus_message_read(m, "s", &message)) < 0) {
                return r;
            }
            return sd_bus_reply_method_errorf(m, text, "%s", message);
        }
        self->held_.push_back(sdbus::ref(m));
        return 1;
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Echo", "s", "s", &PeerBus::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Size", "s", "u", &PeerBus::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Fail", "ss", "", &PeerBus::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Hold", "s", "s", &PeerBus::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sdbus::ClosingBusPtr service_;
    sdbus::ClosingBusPtr client_;
    sdbus::SlotPtr object_;
    std::deque<sdbus::MessagePtr> held_;
    std::vector<std::string> arrived_;
};

}  // namespace roduvera::testing

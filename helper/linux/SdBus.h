// Owning handles for sd-bus and sd-event objects, and a set of pending
// asynchronous method calls that cancels whatever is still outstanding when it goes away.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "UniqueFd.h"

namespace roduvera::helper {

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct EventUnref {
    void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct EventSourceUnref {
    void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); }
};

using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

// Takes its own reference on a message.
inline MessagePtr refMessage(sd_bus_message* m) {
    return MessagePtr(sd_bus_message_ref(m));
}

// Asynchronous method calls on one bus. Each reply (or error, time-out, disconnection) reaches
// its handler once; calls still outstanding when this object is destroyed are cancelled and
// their handlers never run. At most kMaxInFlight calls are on the bus at a time, the rest wait
// in order: the system bus refuses a connection more than 128 calls awaiting replies.
class AsyncCalls {
  public:
    using Handler = std::function<void(sd_bus_message* reply)>;
    static constexpr std::size_t kMaxInFlight = 32;

    explicit AsyncCalls(sd_bus* bus) : bus_(bus) {}
    AsyncCalls(const AsyncCalls&) = delete;
    AsyncCalls& operator=(const AsyncCalls&) = delete;

    // Sends the call, or queues it behind the calls in flight; a negative errno when it could
    // not be sent (the handler is dropped).
    int call(sd_bus_message* m, uint64_t timeoutUsec, Handler handler) {
        if (pending_.size() >= kMaxInFlight) {
            waiting_.push_back(Waiting{refMessage(m), timeoutUsec, std::move(handler)});
            return 0;
        }
        return send(m, timeoutUsec, std::move(handler));
    }

    std::size_t outstanding() const { return pending_.size() + waiting_.size(); }

  private:
    struct Pending {
        AsyncCalls* owner = nullptr;
        uint64_t id = 0;
        Handler handler;
        SlotPtr slot;
    };
    struct Waiting {
        MessagePtr call;
        uint64_t timeoutUsec = 0;
        Handler handler;
    };

    int send(sd_bus_message* m, uint64_t timeoutUsec, Handler handler) {
        auto pending = std::make_unique<Pending>();
        pending->owner = this;
        pending->id = nextId_++;
        pending->handler = std::move(handler);
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_call_async(bus_, &slot, m, &AsyncCalls::onReply, pending.get(), timeoutUsec);
        if (r < 0) {
            return r;
        }
        pending->slot.reset(slot);
        uint64_t id = pending->id;
        pending_.emplace(id, std::move(pending));
        return 0;
    }

    // Sends queued calls while there is room. One that cannot be sent is dropped with its
    // handler: sd-bus refuses to send only on a connection that is gone, and the helper ends
    // with its connection.
    void sendWaiting() {
        while (!waiting_.empty() && pending_.size() < kMaxInFlight) {
            Waiting next = std::move(waiting_.front());
            waiting_.pop_front();
            send(next.call.get(), next.timeoutUsec, std::move(next.handler));
        }
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* p = static_cast<Pending*>(userdata);
        AsyncCalls* owner = p->owner;
        auto node = owner->pending_.extract(p->id);
        // The entry leaves the set, and the next queued call goes out, before the handler runs,
        // so the handler may destroy the owner; sd-bus holds the slot itself for the duration
        // of this callback.
        Handler handler = std::move(node.mapped()->handler);
        owner->sendWaiting();
        handler(reply);
        return 0;
    }

    sd_bus* bus_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, std::unique_ptr<Pending>> pending_;
    std::deque<Waiting> waiting_;
};

}  // namespace roduvera::helper

#include "PendingCalls.h"

#include <algorithm>
#include <utility>

namespace roduvera::sdbus {

PendingCalls::PendingCalls(sd_bus* bus, std::size_t maxInFlight)
    : bus_(bus), maxInFlight_(std::max<std::size_t>(maxInFlight, 1)) {}

// The slots go with the entries: sd-bus forgets those calls and drops their answers.
PendingCalls::~PendingCalls() = default;

PendingCalls::Id PendingCalls::call(sd_bus_message* m, uint64_t timeoutUsec, Handler handler) {
    const Id id = nextId_++;
    if (pending_.size() >= maxInFlight_) {
        waiting_.push_back(Waiting{id, ref(m), timeoutUsec, std::move(handler)});
        return id;
    }
    const int r = send(id, m, timeoutUsec, std::move(handler));
    return r < 0 ? r : id;
}

void PendingCalls::cancel(Id id) {
    if (pending_.erase(id) > 0) {
        sendWaiting();
        return;
    }
    std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
}

int PendingCalls::send(Id id, sd_bus_message* m, uint64_t timeoutUsec, Handler handler) {
    auto pending = std::make_unique<Pending>();
    pending->owner = this;
    pending->id = id;
    pending->handler = std::move(handler);
    sd_bus_slot* slot = nullptr;
    const int r =
        sd_bus_call_async(bus_, &slot, m, &PendingCalls::onReply, pending.get(), timeoutUsec);
    if (r < 0) {
        return r;
    }
    pending->slot.reset(slot);
    pending_.emplace(id, std::move(pending));
    return 0;
}

// Sends queued calls while there is room. One that cannot be sent is dropped with its handler:
// sd-bus refuses to send only on a connection that is gone, whose owner learns of it anyway.
void PendingCalls::sendWaiting() {
    while (!waiting_.empty() && pending_.size() < maxInFlight_) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        (void)send(next.id, next.call.get(), next.timeoutUsec, std::move(next.handler));
    }
}

int PendingCalls::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Pending*>(userdata);
    PendingCalls* owner = p->owner;
    auto node = owner->pending_.extract(p->id);
    // The entry leaves the set, and the next queued call goes out, before the handler runs, so
    // the handler may cancel anything or destroy the owner; sd-bus holds the slot itself for
    // the duration of this callback.
    Handler handler = std::move(node.mapped()->handler);
    owner->sendWaiting();
    handler(Reply(reply));
    return 0;
}

}  // namespace roduvera::sdbus

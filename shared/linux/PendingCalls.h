// Asynchronous method calls on one connection, owned by whoever made them. Each reply (or
// error, time-out, disconnection) reaches its handler once; a call cancelled, or still
// outstanding when this object is destroyed, never reaches its handler, and its answer is
// dropped. Where a limit is given, at most that many calls are on the bus at a time and the
// rest wait in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "SdBus.h"

namespace roduvera::sdbus {

class PendingCalls {
  public:
    using Handler = std::function<void(const Reply& reply)>;
    // Above zero; ids are never given twice.
    using Id = std::int64_t;
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    // A limit for one of the trackers on a connection to the system bus, which refuses a
    // connection more than 128 calls awaiting replies.
    static constexpr std::size_t kSystemBusShare = 32;

    // bus must outlive this object.
    explicit PendingCalls(sd_bus* bus, std::size_t maxInFlight = kNoLimit);
    PendingCalls(const PendingCalls&) = delete;
    PendingCalls& operator=(const PendingCalls&) = delete;
    ~PendingCalls();

    // Sends the call m with the time-out timeoutUsec (0: sd-bus's default), or queues it
    // behind the calls in flight. Its id, or a negative errno when it could not be sent: the
    // handler is dropped then, without being called.
    Id call(sd_bus_message* m, uint64_t timeoutUsec, Handler handler);

    // Builds the call of method with the arguments types describes (see newMethodCall) and
    // sends it as call() does; a negative errno also when it cannot be built.
    template <typename... Args>
    Id callMethod(const Method& method, uint64_t timeoutUsec, Handler handler, const char* types,
                  Args... args) {
        MessagePtr m;
        const int r = newMethodCall(bus_, method, m, types, args...);
        if (r < 0) {
            return r;
        }
        return call(m.get(), timeoutUsec, std::move(handler));
    }

    // The call's handler will not run; its answer, if one comes, is dropped. An id already
    // answered or cancelled changes nothing.
    void cancel(Id id);

  private:
    struct Pending {
        PendingCalls* owner = nullptr;
        Id id = 0;
        Handler handler;
        SlotPtr slot;
    };
    struct Waiting {
        Id id = 0;
        MessagePtr call;
        uint64_t timeoutUsec = 0;
        Handler handler;
    };

    int send(Id id, sd_bus_message* m, uint64_t timeoutUsec, Handler handler);
    void sendWaiting();
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*);

    sd_bus* bus_;
    std::size_t maxInFlight_;
    Id nextId_ = 1;
    std::map<Id, std::unique_ptr<Pending>> pending_;
    std::deque<Waiting> waiting_;
};

}  // namespace roduvera::sdbus

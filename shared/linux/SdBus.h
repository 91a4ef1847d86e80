// The sd-bus toolkit both programs use: owning handles for sd-bus and sd-event objects, where a
// method is, how a call is built and what it came back with, and the bus driver's
// NameOwnerChanged as only the driver may send it.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace roduvera::sdbus {

// Gives up the object a handle owns with the sd-bus or sd-event call that does.
template <auto giveUp>
struct GiveUp {
    template <typename T>
    void operator()(T* object) const {
        giveUp(object);
    }
};

// A connection that writes out what it has queued before it closes: a daemon's or a command's
// own connection at its end, whose last replies must reach their callers. Flushing waits for
// the socket (and for a connection still authenticating to come up), so it is never the
// handle of a connection run from an event loop that must not block.
using FlushingBusPtr = std::unique_ptr<sd_bus, GiveUp<sd_bus_flush_close_unref>>;
// A connection that closes at once and drops whatever it still has queued: one run from an
// application's main thread, which never waits for a bus.
using ClosingBusPtr = std::unique_ptr<sd_bus, GiveUp<sd_bus_close_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, GiveUp<sd_bus_slot_unref>>;
using MessagePtr = std::unique_ptr<sd_bus_message, GiveUp<sd_bus_message_unref>>;
using EventPtr = std::unique_ptr<sd_event, GiveUp<sd_event_unref>>;
// Disabled first, so a source that something else still holds fires no more.
using EventSourcePtr = std::unique_ptr<sd_event_source, GiveUp<sd_event_source_disable_unref>>;

// A reference of its own on a message.
inline MessagePtr ref(sd_bus_message* m) {
    return MessagePtr(sd_bus_message_ref(m));
}

// An sd_bus_error that frees what it holds.
class Error {
  public:
    Error() = default;
    Error(Error&& other) noexcept : error_(std::exchange(other.error_, SD_BUS_ERROR_NULL)) {}
    Error& operator=(Error&& other) noexcept {
        if (this != &other) {
            sd_bus_error_free(&error_);
            error_ = std::exchange(other.error_, SD_BUS_ERROR_NULL);
        }
        return *this;
    }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error_); }

    sd_bus_error* get() { return &error_; }
    const sd_bus_error* get() const { return &error_; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Where a method is: the name it is called on (none on a connection straight to a peer), its
// object, interface and member.
struct Method {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
};

inline constexpr const char* kBusDriver = "org.freedesktop.DBus";

// A method of the bus driver itself.
constexpr Method busDriver(const char* member) {
    return {kBusDriver, "/org/freedesktop/DBus", kBusDriver, member};
}

// Builds a call of method with the arguments types describes, as sd_bus_message_append takes
// them (numbers and C strings; none when types is null). A negative errno when it cannot be
// built; call is left as it was then.
template <typename... Args>
int newMethodCall(sd_bus* bus, const Method& method, MessagePtr& call, const char* types,
                  Args... args) {
    static_assert((std::is_scalar_v<Args> && ...),
                  "message arguments are numbers and C strings, as sd-bus reads them");
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, method.destination, method.path,
                                           method.interface, method.member);
    MessagePtr message(raw);
    if (r >= 0 && types != nullptr) {
        r = sd_bus_message_append(message.get(), types, args...);
    }
    if (r >= 0) {
        call = std::move(message);
    }
    return r;
}

// What a method call came back with: the reply to read, or the error that ended it, whether
// the peer, the bus or sd-bus itself (a time-out, a lost connection) sent it. Borrows the
// message for as long as the handler it is given to runs.
class Reply {
  public:
    explicit Reply(sd_bus_message* message) : message_(message) {}

    sd_bus_message* message() const { return message_; }
    bool failed() const;
    // The error, or null when the call succeeded.
    const sd_bus_error* error() const;
    bool failedWith(const char* errorName) const;
    // The error's name ("an unnamed error" where it carries none); empty when it succeeded.
    std::string errorName() const;

  private:
    sd_bus_message* message_;
};

// What a call that waited for its answer came back with.
struct BlockingReply {
    int r = 0;           // negative errno when the call did not succeed
    MessagePtr message;  // the reply, when it did
    Error error;         // the error it ended with, when it did not; unnamed for a local failure
};

// Calls method and waits for the answer, at most timeoutUsec (0: sd-bus's default): for a
// command, or a start-up question no event loop runs yet for.
template <typename... Args>
BlockingReply callAndWait(sd_bus* bus, const Method& method, uint64_t timeoutUsec,
                          const char* types, Args... args) {
    BlockingReply out;
    MessagePtr call;
    out.r = newMethodCall(bus, method, call, types, args...);
    if (out.r >= 0) {
        sd_bus_message* reply = nullptr;
        out.r = sd_bus_call(bus, call.get(), timeoutUsec, out.error.get(), &reply);
        out.message.reset(reply);
    }
    return out;
}

// A match on the bus driver's NameOwnerChanged for one name, or for every name when name is
// empty. The name must be a valid bus name: it is put in the rule as it stands.
std::string nameOwnerChangedRule(std::string_view name = {});

// What a NameOwnerChanged signal says; the texts are the message's own.
struct NameOwnerChange {
    std::string_view name;
    std::string_view oldOwner;  // empty: the name had no owner
    std::string_view newOwner;  // empty: it has none now
};

// The change m tells of, when the bus driver itself sent it. Anyone may send a signal of that
// name straight to a connection, and sd-bus lets it through a match on the driver's name as
// though the driver had sent it: such a signal, or one that cannot be read, says nothing.
std::optional<NameOwnerChange> readNameOwnerChanged(sd_bus_message* m);

}  // namespace roduvera::sdbus

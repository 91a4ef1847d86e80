#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace roduvera {

// What came back for one helper call.
struct HelperReply {
    enum class Kind {
        Ok,        // plain method return; text is the returned string, if the method has one
        Failed,    // the helper answered with its failure error; text is its message
        Refused,   // the helper refused to serve this client (access denied); text is its message
        BusError,  // any other error (no owner, no reply, impostor...); text is the error's
                   // message
    };
    Kind kind = Kind::BusError;
    std::string text;
};

// One connection to the helper: one bus connection of the application, seen by the helper as
// one client. Destroying it closes the bus connection; calls still waiting for an answer then
// end with BusError (their handlers run during the destruction), and the invalidation handler
// is not called for it.
class HelperConnection {
  public:
    using ReplyHandler = std::function<void(HelperReply)>;
    virtual ~HelperConnection() = default;

    // Asynchronous calls. The handler runs exactly once per call when an answer or an error
    // arrives, on any thread; never when no answer ever comes.
    virtual void setDisableSleep(bool disable, ReplyHandler handler) = 0;
    virtual void sleepDisplayNow(ReplyHandler handler) = 0;
    virtual void helperVersion(ReplyHandler handler) = 0;

    // Blocking call that gives up after timeout (BusError then), counting everything it does
    // for the call, the check of the answering helper included. Needs no event loop to run, so
    // it cannot deadlock the calling thread.
    virtual HelperReply setDisableSleepBlocking(bool disable,
                                                std::chrono::milliseconds timeout) = 0;

    // Called (on any thread) when the helper's name loses its owner or the bus connection
    // drops. Set once, before the first call.
    virtual void setOnInvalidated(std::function<void()> handler) = 0;
};

class HelperTransport {
  public:
    virtual ~HelperTransport() = default;
    // A new connection to the helper, or null when no bus connection could be made.
    virtual std::unique_ptr<HelperConnection> connect() = 0;
};

}  // namespace roduvera

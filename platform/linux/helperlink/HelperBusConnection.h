#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HelperTransport.h"
#include "PendingCalls.h"
#include "QtSdBus.h"
#include "SdBus.h"

namespace roduvera {

// One private system-bus connection to the helper, run by the Qt event loop of the thread that
// created it. Nothing here waits for the bus: the connection authenticates and says hello in
// the background, requests made meanwhile are queued, and every request ends after
// requestTimeout at the latest. Closed when destroyed.
class HelperBusConnection final : public QObject, public HelperConnection {
  public:
    // Takes over bus, started and possibly still authenticating.
    HelperBusConnection(sd_bus* bus, std::chrono::milliseconds requestTimeout);
    ~HelperBusConnection() override;

    void setDisableSleep(bool disable, ReplyHandler handler) override;
    void sleepDisplayNow(ReplyHandler handler) override;
    void helperVersion(ReplyHandler handler) override;
    HelperReply setDisableSleepBlocking(bool disable, std::chrono::milliseconds timeout) override;
    void setOnInvalidated(std::function<void()> handler) override;

  private:
    struct Request;

    // Sends a helper method (with a boolean argument when disable is given); the id of its
    // request, or none when it could not even be queued (handler already called then).
    std::optional<quint64> send(const char* member, std::optional<bool> disable,
                                ReplyHandler handler);
    void helperReplied(quint64 id, const sdbus::Reply& reply);
    void credentialsArrived(quint64 id, const sdbus::Reply& reply);
    static int onNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error* error);
    void checkSender(quint64 id, Request& request, HelperReply answer, const std::string& sender);
    void finish(quint64 id, HelperReply reply);
    // The connection is over: sd-bus has ended its calls with errors; what is left ends here.
    void ended();
    void invalidate();

    QtSdBus bus_;
    sdbus::PendingCalls calls_;
    std::chrono::milliseconds requestTimeout_;
    sdbus::SlotPtr ownerMatch_;
    std::function<void()> onInvalidated_;
    bool invalidated_ = false;
    quint64 nextId_ = 0;
    std::map<quint64, std::unique_ptr<Request>> pending_;
    // Unique names already checked; a unique name is never given to another client.
    std::map<std::string, bool> checked_;
};

}  // namespace roduvera

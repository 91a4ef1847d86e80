#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "HelperTransport.h"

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
    struct BusUnref {
        void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
    };

    // Sends a helper method (with a boolean argument when disable is given); the id of its
    // request, or none when it could not even be queued (handler already called then).
    std::optional<quint64> send(const char* member, std::optional<bool> disable,
                                ReplyHandler handler);
    static int onHelperReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int onCredentials(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error* error);
    void checkSender(Request& request, HelperReply reply, const std::string& sender);
    void finish(quint64 id, HelperReply reply);
    // Runs the bus until it has nothing more to do, then waits for the socket or the bus's
    // next time-out again.
    void process();
    void rearm();
    void invalidate();

    std::unique_ptr<sd_bus, BusUnref> bus_;
    std::chrono::milliseconds requestTimeout_;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    QTimer busTimer_;
    sd_bus_slot* ownerMatch_ = nullptr;
    std::function<void()> onInvalidated_;
    bool invalidated_ = false;
    quint64 nextId_ = 0;
    std::map<quint64, std::unique_ptr<Request>> pending_;
    // Unique names already checked; a unique name is never given to another client.
    std::map<std::string, bool> checked_;
};

}  // namespace roduvera

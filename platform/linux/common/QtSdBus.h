#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <memory>

#include "Lifetime.h"
#include "SdBus.h"

namespace roduvera {

// One sd-bus connection run by the Qt event loop of the thread that creates it, as sd-bus asks
// an outside event loop to run it: the socket becoming readable, becoming writable while sd-bus
// has something it could not write yet, and sd-bus's own next time-out (of the greeting, of a
// method call) each have the bus processed until it has nothing more to do. Nothing here waits
// for the bus, and closing it drops what it still has queued.
class QtSdBus final : public QObject {
  public:
    // Takes over bus, started and possibly still connecting or authenticating. ended runs once,
    // from the event loop, when the connection is over: the peer closed it or it broke (sd-bus
    // has answered every call still outstanding with an error by then), or processing it
    // failed, which sd-bus's own event loop takes as the end too (the calls still outstanding
    // are dropped then, unanswered). ended may destroy this object.
    QtSdBus(sd_bus* bus, std::function<void()> ended);
    ~QtSdBus() override;
    QtSdBus(const QtSdBus&) = delete;
    QtSdBus& operator=(const QtSdBus&) = delete;

    sd_bus* get() const { return bus_.get(); }

    // Processes whatever the bus has to do now.
    void process();
    // Watches for what sd-bus waits for now: for after queuing a message, or after running the
    // bus by hand, outside the event loop. A connection found over is reported from the loop.
    void rearm();

  private:
    void end();

    sdbus::ClosingBusPtr bus_;
    std::function<void()> ended_;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
    QTimer timeout_;
    bool processing_ = false;
    bool over_ = false;
    Lifetime lifetime_;
};

}  // namespace roduvera

#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>

#include "ControlBus.h"
#include "MainQueue.h"

namespace roduvera {

// The application's keep-awake as the object /it/ruvev/roduvera with the interface
// it.ruvev.roduvera.Control on the session bus (whose name the single-instance claim owns):
// the methods; the properties On, LastReason and Holds with PropertiesChanged, and TimeLeft,
// counted on queue's clock whenever it is read; the signal TurnedOff. Main thread only.
class QtDBusControl final : public ControlBus {
  public:
    QtDBusControl(QDBusConnection connection, MainQueue& queue);
    ~QtDBusControl() override;
    QtDBusControl(const QtDBusControl&) = delete;
    QtDBusControl& operator=(const QtDBusControl&) = delete;

    void serve(ControlRequests& requests) override;
    void publish(const ControlState& state) override;
    void turnedOff(const std::string& sentence) override;
    std::unique_ptr<Subscription> watchClient(const std::string& client,
                                              std::function<void()> gone) override;

  private:
    class Object;
    QDBusConnection connection_;
    std::unique_ptr<Object> object_;
    bool registered_ = false;
};

}  // namespace roduvera

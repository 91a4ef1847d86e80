#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariantList>

#include <functional>
#include <memory>
#include <vector>

#include "ServiceManager.h"

namespace roduvera {

// The helper's registration as systemd's unit it.ruvev.roduvera.helper.service, through
// systemd's manager on the system bus. Registered means not masked: the unit is then
// activated on the helper's first call. Registering unmasks it, unregistering stops and masks
// it; both reload systemd afterwards. systemd's own authorization (polkit) decides who may do
// that: a call the user started lets polkit ask the desktop's agent for an administrator, any
// other is refused where that would be needed. Nothing here waits: every call is sent and its
// answer taken from the event loop. systemd's UnitFilesChanged and Reloading signals count as
// a change: systemd sends them on the system bus while anyone has subscribed, which logind
// always has.
class SystemdServiceManager final : public ServiceManager {
  public:
    SystemdServiceManager();
    ~SystemdServiceManager() override;

    void status(StatusDone done) override;
    void registerService(Interaction interaction, CallDone done) override;
    void unregisterService(Interaction interaction, CallDone done) override;
    void setOnChange(std::function<void()> changed) override;

    // The status for a unit-file state systemd reported: masked is not registered, any state
    // systemd can load the unit from is enabled, anything else unknown.
    static ServiceStatus statusForUnitFileState(const QString& state);

  private:
    using Reply = std::function<void(const QDBusMessage& reply)>;
    struct Step {
        QString method;
        QVariantList arguments;
        // Whether the unit (file) missing counts as this step done.
        bool missingUnitIsDone = false;
    };

    // Sends the call; reply gets the answer from the event loop, unless this object went first.
    void send(const QDBusMessage& message, int timeoutMs, Reply reply);
    // Runs unit-management steps one after another; done gets the first error.
    void manage(std::vector<Step> steps, Interaction interaction, CallDone done);
    // Whether polkit lets this process stop the helper's unit without asking anyone: systemd
    // lets polkit ask the desktop's agent for that whatever the caller says.
    void mayStopWithoutAsking(std::function<void(bool)> done);

    QDBusConnection bus_;
    // Parent of the calls under way: they end, unanswered, with it.
    QObject calls_;
    std::unique_ptr<QObject> changes_;  // the receiver of systemd's signals, once asked for
};

}  // namespace roduvera

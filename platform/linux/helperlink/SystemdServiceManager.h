#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantList>

#include "ServiceManager.h"

namespace roduvera {

// The helper's registration as systemd's unit it.ruvev.roduvera.helper.service, through
// systemd's manager on the system bus. Registered means not masked: the unit is then
// activated on the helper's first call. Registering unmasks it, unregistering stops and masks
// it; both reload systemd afterwards. systemd's own authorization (polkit, which may ask the
// desktop's agent) decides who may do that.
class SystemdServiceManager final : public ServiceManager {
  public:
    SystemdServiceManager();

    ServiceStatus status() override;
    std::optional<ServiceError> registerService() override;
    std::optional<ServiceError> unregisterService() override;

    // The status for a unit-file state systemd reported: masked is not registered, any state
    // systemd can load the unit from is enabled, anything else unknown.
    static ServiceStatus statusForUnitFileState(const QString& state);

  private:
    // A call that only reads.
    QDBusMessage query(const QString& method, const QVariantList& arguments);
    // A call that changes units: it may wait for an administrator's answer to polkit.
    QDBusMessage manage(const QString& method, const QVariantList& arguments);

    QDBusConnection bus_;
};

}  // namespace roduvera

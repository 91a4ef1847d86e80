#include "QtDBusHelperTransport.h"

#include <QDBusConnection>
#include <QUuid>

#include "HelperBusConnection.h"

namespace roduvera {

std::unique_ptr<HelperConnection> QtDBusHelperTransport::connect() {
    // Each connection gets its own name in this process, so Qt opens a new bus connection for
    // it instead of sharing one.
    const QString name = QStringLiteral("roduvera-helper-link-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    return std::make_unique<HelperBusConnection>(name, bus);
}

}  // namespace roduvera

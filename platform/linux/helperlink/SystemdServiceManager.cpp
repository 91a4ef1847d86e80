#include "SystemdServiceManager.h"

#include <QDBusError>
#include <QStringList>

#include <array>

#include "HelperProtocol.h"

namespace roduvera {

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");

// How long a unit-management call may take: long enough for someone to answer the desktop's
// polkit agent, and no longer, so that a prompt nobody answers does not block forever.
constexpr int kManageTimeoutMs = 120 * 1000;

QString unitName() {
    return QString::fromUtf8(HelperProtocol::kUnitName.data(),
                             static_cast<qsizetype>(HelperProtocol::kUnitName.size()));
}

// Errors that say the unit (file) does not exist.
bool isMissingUnit(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.systemd1.NoSuchUnit") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.FileNotFound");
}

ServiceError serviceError(const QDBusMessage& reply) {
    const QString message =
        reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    ServiceError error;
    error.description = message.toStdString();
    error.code = static_cast<long>(QDBusError(reply).type());
    error.fullDescription = (reply.errorName() + QStringLiteral(": ") + message).toStdString();
    return error;
}

QDBusMessage managerCall(const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManager, method);
    message.setArguments(arguments);
    return message;
}

bool failed(const QDBusMessage& reply) {
    return reply.type() != QDBusMessage::ReplyMessage;
}

}  // namespace

SystemdServiceManager::SystemdServiceManager() : bus_(QDBusConnection::systemBus()) {}

QDBusMessage SystemdServiceManager::query(const QString& method, const QVariantList& arguments) {
    return bus_.call(managerCall(method, arguments), QDBus::Block);
}

QDBusMessage SystemdServiceManager::manage(const QString& method, const QVariantList& arguments) {
    QDBusMessage message = managerCall(method, arguments);
    // systemd lets polkit ask the session's agent (an administrator's password) only when the
    // caller allows it; without the flag a desktop user is simply refused.
    message.setInteractiveAuthorizationAllowed(true);
    return bus_.call(message, QDBus::Block, kManageTimeoutMs);
}

ServiceStatus SystemdServiceManager::statusForUnitFileState(const QString& state) {
    static constexpr std::array kLoadable{
        "enabled", "enabled-runtime", "linked",   "linked-runtime", "alias",
        "static",  "indirect",        "disabled", "generated",      "transient",
    };
    if (state == QLatin1String("masked") || state == QLatin1String("masked-runtime")) {
        return ServiceStatus::notRegistered;
    }
    for (const char* loadable : kLoadable) {
        if (state == QLatin1String(loadable)) {
            return ServiceStatus::enabled;
        }
    }
    return ServiceStatus::unknown;
}

ServiceStatus SystemdServiceManager::status() {
    const QDBusMessage reply = query(QStringLiteral("GetUnitFileState"), {unitName()});
    if (failed(reply)) {
        return isMissingUnit(reply.errorName()) ? ServiceStatus::notFound : ServiceStatus::unknown;
    }
    const QVariant state = reply.arguments().value(0);
    if (state.typeId() != QMetaType::QString) {
        return ServiceStatus::unknown;
    }
    return statusForUnitFileState(state.toString());
}

std::optional<ServiceError> SystemdServiceManager::registerService() {
    const QDBusMessage unmask =
        manage(QStringLiteral("UnmaskUnitFiles"), {QStringList{unitName()}, false});
    if (failed(unmask)) {
        return serviceError(unmask);
    }
    const QDBusMessage reload = manage(QStringLiteral("Reload"), {});
    if (failed(reload)) {
        return serviceError(reload);
    }
    return std::nullopt;
}

std::optional<ServiceError> SystemdServiceManager::unregisterService() {
    // A unit that is not loaded has nothing to stop.
    const QDBusMessage stop =
        manage(QStringLiteral("StopUnit"), {unitName(), QStringLiteral("replace")});
    if (failed(stop) && !isMissingUnit(stop.errorName())) {
        return serviceError(stop);
    }
    const QDBusMessage mask =
        manage(QStringLiteral("MaskUnitFiles"), {QStringList{unitName()}, false, false});
    if (failed(mask)) {
        return serviceError(mask);
    }
    const QDBusMessage reload = manage(QStringLiteral("Reload"), {});
    if (failed(reload)) {
        return serviceError(reload);
    }
    return std::nullopt;
}

}  // namespace roduvera

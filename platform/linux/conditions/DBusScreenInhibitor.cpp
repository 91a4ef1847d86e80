#include "DBusScreenInhibitor.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <utility>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

// A screen saver that never answers costs only the inhibition, and arming never waits for it.
constexpr int kCallTimeoutMs = 25000;

// GNOME's inhibit flag for the session's idleness.
constexpr std::uint32_t kGnomeInhibitIdle = 8;

QString appName() {
    return QString::fromUtf8(RoduveraIDs::appBundleID.data(),
                             static_cast<qsizetype>(RoduveraIDs::appBundleID.size()));
}

// Errors that say the session has no such service, as opposed to one that refused or failed:
// no session bus, nobody owns the name, or its owner has no such object, interface or method
// (GNOME Shell owns org.freedesktop.ScreenSaver without offering Inhibit there).
bool saysAbsent(const QDBusMessage& reply) {
    switch (QDBusError(reply).type()) {
        case QDBusError::Disconnected:
        case QDBusError::ServiceUnknown:
        case QDBusError::UnknownObject:
        case QDBusError::UnknownInterface:
        case QDBusError::UnknownMethod:
            return true;
        default:
            return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

ScreenInhibitor::Reply replyFrom(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return {std::nullopt, reply.type() == QDBusMessage::ErrorMessage && saysAbsent(reply)};
    }
    if (reply.arguments().isEmpty() ||
        reply.arguments().constFirst().metaType() != QMetaType::fromType<uint>()) {
        return {};
    }
    return {reply.arguments().constFirst().toUInt()};
}

}  // namespace

DBusScreenInhibitor::Protocol DBusScreenInhibitor::freedesktopScreenSaver() {
    return {QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("Inhibit"),
            QStringLiteral("UnInhibit"),
            [](const QString& reason) {
                return QList<QVariant>{appName(), reason};
            }};
}

DBusScreenInhibitor::Protocol DBusScreenInhibitor::gnomeSessionManager() {
    return {QStringLiteral("org.gnome.SessionManager"),
            QStringLiteral("/org/gnome/SessionManager"),
            QStringLiteral("org.gnome.SessionManager"),
            QStringLiteral("Inhibit"),
            QStringLiteral("Uninhibit"),
            [](const QString& reason) {
                return QList<QVariant>{appName(), QVariant::fromValue(std::uint32_t{0}), reason,
                                       QVariant::fromValue(kGnomeInhibitIdle)};
            }};
}

DBusScreenInhibitor::DBusScreenInhibitor(Protocol protocol) : protocol_(std::move(protocol)) {}

void DBusScreenInhibitor::inhibit(const std::string& reason, Answer done) {
    QDBusMessage msg = QDBusMessage::createMethodCall(protocol_.service, protocol_.path,
                                                      protocol_.interface, protocol_.inhibit);
    msg.setArguments(protocol_.inhibitArguments(QString::fromStdString(reason)));
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(msg, kCallTimeoutMs), &context_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(replyFrom(w->reply()));
                     });
}

void DBusScreenInhibitor::uninhibit(std::uint32_t cookie) {
    QDBusMessage msg = QDBusMessage::createMethodCall(protocol_.service, protocol_.path,
                                                      protocol_.interface, protocol_.uninhibit);
    msg << cookie;
    // The answer is not needed, so nothing waits for it.
    msg.setAutoStartService(false);
    QDBusConnection::sessionBus().send(msg);
}

}  // namespace roduvera

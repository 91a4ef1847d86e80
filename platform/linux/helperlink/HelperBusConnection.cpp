#include "HelperBusConnection.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include <algorithm>
#include <limits>
#include <utility>

#include "HelperPeerCheck.h"
#include "HelperProtocol.h"

namespace roduvera {

namespace {

const QString kDBusService = QStringLiteral("org.freedesktop.DBus");
const QString kDBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kDisconnectedError = QStringLiteral("org.freedesktop.DBus.Error.Disconnected");
// libdbus's "wait for ever": an asynchronous request has no time-out of its own.
constexpr int kNoTimeout = std::numeric_limits<int>::max();

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QDBusMessage helperCall(std::string_view method) {
    return QDBusMessage::createMethodCall(q(HelperProtocol::kBusName),
                                          q(HelperProtocol::kObjectPath),
                                          q(HelperProtocol::kInterface), q(method));
}

QDBusMessage credentialsCall(const QString& uniqueName) {
    QDBusMessage call = QDBusMessage::createMethodCall(kDBusService, kDBusPath, kDBusService,
                                                       QStringLiteral("GetConnectionCredentials"));
    call << uniqueName;
    return call;
}

std::string errorText(const QDBusMessage& reply) {
    const QString text = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return text.toStdString();
}

bool isHelperFailure(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ErrorMessage &&
           reply.errorName() == q(HelperProtocol::kFailedError);
}

// What a reply of the helper means once its sender has been found trustworthy.
HelperReply interpret(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return {HelperReply::Kind::Failed, reply.errorMessage().toStdString()};
    }
    const QVariant first = reply.arguments().value(0);
    return {HelperReply::Kind::Ok,
            first.typeId() == QMetaType::QString ? first.toString().toStdString() : ""};
}

HelperReply notTrusted() {
    return {HelperReply::Kind::BusError, "The service answering as " +
                                             std::string(HelperProtocol::kBusName) +
                                             " is not the trusted helper."};
}

// Whether the answer to GetConnectionCredentials describes the trusted helper.
bool credentialsAreTrusted(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return false;
    }
    const QVariant value = reply.arguments().value(0);
    const QVariantMap credentials = value.canConvert<QDBusArgument>()
                                        ? qdbus_cast<QVariantMap>(value.value<QDBusArgument>())
                                        : value.toMap();
    bool uidOk = false;
    bool pidOk = false;
    const uint uid = credentials.value(QStringLiteral("UnixUserID")).toUInt(&uidOk);
    const uint pid = credentials.value(QStringLiteral("ProcessID")).toUInt(&pidOk);
    if (!uidOk || !pidOk || pid > static_cast<uint>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    return HelperPeerCheck::isTrustedHelper(static_cast<uid_t>(uid), static_cast<pid_t>(pid));
}

bool isUniqueName(const QString& name) {
    return name.startsWith(QLatin1Char(':'));
}

}  // namespace

HelperBusConnection::HelperBusConnection(QString connectionName, QDBusConnection bus)
    : name_(std::move(connectionName)), bus_(std::move(bus)) {}

HelperBusConnection::~HelperBusConnection() {
    for (auto& [id, watcher] : watchers_) {
        watcher->disconnect(this);
        delete watcher;
    }
    watchers_.clear();
    auto pending = std::exchange(pending_, {});
    for (auto& [id, handler] : pending) {
        handler({HelperReply::Kind::BusError, "The connection to the helper was closed."});
    }
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(name_);
}

void HelperBusConnection::setDisableSleep(bool disable, ReplyHandler handler) {
    QDBusMessage call = helperCall(HelperProtocol::kSetDisableSleep);
    call << disable;
    send(std::move(call), std::move(handler));
}

void HelperBusConnection::sleepDisplayNow(ReplyHandler handler) {
    send(helperCall(HelperProtocol::kSleepDisplayNow), std::move(handler));
}

void HelperBusConnection::helperVersion(ReplyHandler handler) {
    send(helperCall(HelperProtocol::kHelperVersion), std::move(handler));
}

void HelperBusConnection::setOnInvalidated(std::function<void()> handler) {
    onInvalidated_ = std::move(handler);
    // The helper's name losing its owner ends this connection as far as the helper is
    // concerned. When the bus itself goes away, QtDBus reports every watched name as having
    // lost its owner, so that is seen here too; a request failing as disconnected is the
    // fallback (see noteBusError).
    bus_.connect(kDBusService, kDBusPath, kDBusService, QStringLiteral("NameOwnerChanged"),
                 QStringList{q(HelperProtocol::kBusName)}, QString(), this,
                 SLOT(onNameOwnerChanged(QString, QString, QString)));
}

void HelperBusConnection::onNameOwnerChanged(const QString& name, const QString& oldOwner,
                                             const QString&) {
    if (name == q(HelperProtocol::kBusName) && !oldOwner.isEmpty()) {
        invalidate();
    }
}

void HelperBusConnection::invalidate() {
    if (invalidated_ || !onInvalidated_) {
        return;
    }
    invalidated_ = true;
    onInvalidated_();
}

void HelperBusConnection::noteBusError(const QDBusMessage& reply) {
    if (reply.errorName() == kDisconnectedError || !bus_.isConnected()) {
        invalidate();
    }
}

void HelperBusConnection::send(QDBusMessage call, ReplyHandler handler) {
    const quint64 id = nextId_++;
    pending_.emplace(id, std::move(handler));
    watch(id, bus_.asyncCall(call, kNoTimeout),
          [this, id](const QDBusMessage& reply) { onReply(id, reply); });
}

void HelperBusConnection::watch(quint64 id, const QDBusPendingCall& call, Continuation next) {
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    watchers_[id] = watcher;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, id, watcher, next = std::move(next)] {
                         watchers_.erase(id);
                         watcher->deleteLater();
                         next(watcher->reply());
                     });
}

void HelperBusConnection::onReply(quint64 id, const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage && !isHelperFailure(reply)) {
        noteBusError(reply);
        finish(id, {HelperReply::Kind::BusError, errorText(reply)});
        return;
    }
    // Only an answer from the trusted helper counts. The sender of a reply is the unique name
    // the bus delivered the call to, whoever owns the well-known name now.
    const QString sender = reply.service();
    if (!isUniqueName(sender)) {
        finish(id, notTrusted());
        return;
    }
    if (auto known = checked_.find(sender); known != checked_.end()) {
        finish(id, known->second ? interpret(reply) : notTrusted());
        return;
    }
    watch(id, bus_.asyncCall(credentialsCall(sender)),
          [this, id, sender, reply](const QDBusMessage& credentials) {
              const bool trusted = credentialsAreTrusted(credentials);
              if (credentials.type() == QDBusMessage::ReplyMessage) {
                  checked_[sender] = trusted;
              }
              finish(id, trusted ? interpret(reply) : notTrusted());
          });
}

void HelperBusConnection::finish(quint64 id, HelperReply reply) {
    auto node = pending_.extract(id);
    if (!node.empty()) {
        node.mapped()(std::move(reply));
    }
}

HelperReply HelperBusConnection::setDisableSleepBlocking(bool disable,
                                                         std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // What is left of the limit, as a bus time-out; at least 1 ms, since 0 asks for the
    // library's default.
    const auto remaining = [&deadline] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(
            std::clamp<long long>(left, 1, std::numeric_limits<int>::max() - 1));
    };
    const HelperReply timedOut{HelperReply::Kind::BusError, "Did not receive a reply."};

    QDBusMessage call = helperCall(HelperProtocol::kSetDisableSleep);
    call << disable;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, remaining());
    if (reply.type() != QDBusMessage::ReplyMessage && !isHelperFailure(reply)) {
        return {HelperReply::Kind::BusError, errorText(reply)};
    }
    const QString sender = reply.service();
    if (!isUniqueName(sender)) {
        return notTrusted();
    }
    if (Clock::now() >= deadline) {
        return timedOut;
    }
    const QDBusMessage credentials = bus_.call(credentialsCall(sender), QDBus::Block, remaining());
    if (credentials.type() != QDBusMessage::ReplyMessage) {
        return {HelperReply::Kind::BusError, errorText(credentials)};
    }
    if (!credentialsAreTrusted(credentials)) {
        return notTrusted();
    }
    return interpret(reply);
}

}  // namespace roduvera

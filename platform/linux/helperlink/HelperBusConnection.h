#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>

#include "HelperTransport.h"

class QDBusPendingCallWatcher;

namespace roduvera {

// One private system-bus connection to the helper. Closed (and its bus connection
// disconnected) when destroyed.
class HelperBusConnection final : public QObject, public HelperConnection {
    Q_OBJECT

  public:
    HelperBusConnection(QString connectionName, QDBusConnection bus);
    ~HelperBusConnection() override;

    void setDisableSleep(bool disable, ReplyHandler handler) override;
    void sleepDisplayNow(ReplyHandler handler) override;
    void helperVersion(ReplyHandler handler) override;
    HelperReply setDisableSleepBlocking(bool disable, std::chrono::milliseconds timeout) override;
    void setOnInvalidated(std::function<void()> handler) override;

  private slots:
    void onNameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

  private:
    using Continuation = std::function<void(const QDBusMessage&)>;

    void send(QDBusMessage call, ReplyHandler handler);
    void watch(quint64 id, const QDBusPendingCall& call, Continuation next);
    void onReply(quint64 id, const QDBusMessage& reply);
    void finish(quint64 id, HelperReply reply);
    void noteBusError(const QDBusMessage& reply);
    void invalidate();

    QString name_;
    QDBusConnection bus_;
    std::function<void()> onInvalidated_;
    bool invalidated_ = false;
    quint64 nextId_ = 0;
    std::map<quint64, ReplyHandler> pending_;
    std::map<quint64, QDBusPendingCallWatcher*> watchers_;
    // Unique names already checked; a unique name is never given to another client.
    std::map<QString, bool> checked_;
};

}  // namespace roduvera

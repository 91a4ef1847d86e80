#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "Subscription.h"

namespace roduvera {

// Receives D-Bus signals on the Qt event loop and hands each to a callback.
class DBusSignalRelay final : public QObject {
    Q_OBJECT
  public:
    explicit DBusSignalRelay(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {}
    void silence() { onSignal_ = nullptr; }
    bool delivering() const { return delivering_; }

  public slots:
    void deliver(const QDBusMessage& message);

  private:
    std::function<void()> onSignal_;
    bool delivering_ = false;
};

// A set of signal matches on one connection, all ending with the handle. The callback may end
// the handle from inside itself.
class DBusSignalWatch final : public Subscription {
  public:
    struct Match {
        QString service;
        QString path;  // empty: any object
        QString interface;
        QString member;
    };

    DBusSignalWatch(QDBusConnection connection, std::vector<Match> matches,
                    std::function<void()> onSignal);
    ~DBusSignalWatch() override;
    DBusSignalWatch(const DBusSignalWatch&) = delete;
    DBusSignalWatch& operator=(const DBusSignalWatch&) = delete;

    // False when the bus refused a match, so no signal would arrive.
    bool connected() const { return connected_; }

  private:
    QDBusConnection connection_;
    std::vector<Match> matches_;
    DBusSignalRelay* relay_;
    bool connected_ = true;
};

}  // namespace roduvera

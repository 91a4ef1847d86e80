/*
 * Connects one relay object to every match of the watch and turns each signal into a bare
 * callback, without its message. The watch owns the relay and frees it on destruction.
 */
#include "DBusSignalWatch.h"

namespace roduvera {

void DBusSignalRelay::deliver(const QDBusMessage&) {
    if (!onSignal_) {
        return;
    }
    // Keep the callback alive while it runs: it may end the watch that owns this relay.
    const std::function<void()> callback = onSignal_;
    delivering_ = true;
    callback();
    delivering_ = false;
}

DBusSignalWatch::DBusSignalWatch(QDBusConnection connection, std::vector<Match> matches,
                                 std::function<void()> onSignal)
    : connection_(std::move(connection)),
      matches_(std::move(matches)),
      relay_(new DBusSignalRelay(std::move(onSignal))) {
    for (const Match& m : matches_) {
        // One refused match is enough to make connected() false; the matches after it are still
        // tried.
        if (!connection_.connect(m.service, m.path, m.interface, m.member, relay_,
                                 SLOT(deliver(QDBusMessage)))) {
            connected_ = false;
        }
    }
}

DBusSignalWatch::~DBusSignalWatch() {
    for (const Match& m : matches_) {
        connection_.disconnect(m.service, m.path, m.interface, m.member, relay_,
                               SLOT(deliver(QDBusMessage)));
    }
    relay_->silence();
    // When the callback itself ends the watch, deliver() is still running and will write
    // delivering_ afterwards, so the relay must stay until the event loop frees it.
    if (relay_->delivering()) {
        relay_->deleteLater();
    } else {
        delete relay_;
    }
}

}  // namespace roduvera

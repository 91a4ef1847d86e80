/*
 * Holds off idle sleep by keeping whatever each service hands out in one map, under ids of its
 * own. create() takes the system bus route to logind for system sleep and the screen inhibitors
 * otherwise; when an answer brings a hold, the callback stores it and passes its id to done.
 * release() and the destructor end both kinds: a screen hold by an explicit call, a logind lock by
 * destroying its descriptor.
 */
#include "LogindAssertions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <functional>
#include <optional>
#include <utility>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

// logind may ask polkit before it answers; a service that never answers costs only the lock.
constexpr int kCallTimeoutMs = 25000;

QString appName() {
    return QString::fromUtf8(RoduveraIDs::appBundleID.data(),
                             static_cast<qsizetype>(RoduveraIDs::appBundleID.size()));
}

std::optional<QVariant> firstArgument(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().constFirst();
}

// Sends msg and hands its reply to onReply on this thread's event loop, unless context ends
// first.
void callAsync(const QDBusConnection& bus, const QDBusMessage& msg, QObject* context,
               std::function<void(const QDBusMessage&)> onReply) {
    // The watcher is a child of context and goes with it, so onReply never runs after that; this
    // is what lets create() capture this.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [onReply = std::move(onReply)](QDBusPendingCallWatcher* w) {
                         // Deletion is deferred because the watcher is still emitting finished and
                         // its reply is read next.
                         w->deleteLater();
                         onReply(w->reply());
                     });
}

QDBusMessage inhibitIdleCall(const std::string& name) {
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    msg << QStringLiteral("idle") << appName() << QString::fromStdString(name)
        << QStringLiteral("block");
    return msg;
}

// The lock's descriptor from logind's answer, our own copy; invalid when it carried none.
UniqueFd inhibitorFd(const QDBusMessage& reply) {
    const std::optional<QVariant> v = firstArgument(reply);
    if (!v || v->metaType() != QMetaType::fromType<QDBusUnixFileDescriptor>()) {
        return UniqueFd();
    }
    const auto fd = v->value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) {
        return UniqueFd();
    }
    // The message closes its own copy; ours lives until the assertion is released.
    return UniqueFd::duplicate(fd.fileDescriptor());
}

}  // namespace

LogindAssertions::~LogindAssertions() {
    // Screen holds must be ended here, while screen_ and the services it points to still exist;
    // the descriptors close by themselves when held_ is destroyed.
    for (auto& [id, held] : held_) {
        if (const auto* hold = std::get_if<ScreenInhibitors::Hold>(&held)) {
            screen_.uninhibit(*hold);
        }
    }
}

std::uint32_t LogindAssertions::nextId() {
    // After the counter wraps, zero and ids still held are skipped: from 4294967295 it steps to 0,
    // then to 1, or to 2 if 1 is still in use.
    do {
        ++lastId_;
    } while (lastId_ == 0 || held_.contains(lastId_));
    return lastId_;
}

std::uint32_t LogindAssertions::keep(Held held) {
    const std::uint32_t id = nextId();
    held_.emplace(id, std::move(held));
    return id;
}

void LogindAssertions::create(IdleSleep sleep, const std::string& name, Created done) {
    if (sleep == IdleSleep::system) {
        callAsync(QDBusConnection::systemBus(), inhibitIdleCall(name), &context_,
                  [this, done = std::move(done)](const QDBusMessage& reply) {
                      UniqueFd fd = inhibitorFd(reply);
                      if (!fd.valid()) {
                          done({});
                          return;
                      }
                      // keep() stores the lock before done runs, so done can already release the
                      // id it is given.
                      done({keep(std::move(fd))});
                  });
        return;
    }
    screen_.inhibit(name, [this, done = std::move(done)](const ScreenInhibitors::Result& result) {
        if (!result.hold) {
            // Passing offered on lets the caller tell a session without such a service from one
            // whose service gave no cookie.
            done({std::nullopt, result.offered});
            return;
        }
        done({keep(*result.hold)});
    });
}

void LogindAssertions::release(std::uint32_t id) {
    const auto it = held_.find(id);
    // An id that is not held, such as one already released, changes nothing.
    if (it == held_.end()) {
        return;
    }
    if (const auto* hold = std::get_if<ScreenInhibitors::Hold>(&it->second)) {
        screen_.uninhibit(*hold);
    }
    held_.erase(it);  // closes a logind lock's descriptor
}

}  // namespace roduvera

#include "LogindAssertions.h"

#include <fcntl.h>
#include <unistd.h>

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
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [onReply = std::move(onReply)](QDBusPendingCallWatcher* w) {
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

// The lock's descriptor from logind's answer, our own copy, or -1.
int inhibitorFd(const QDBusMessage& reply) {
    const std::optional<QVariant> v = firstArgument(reply);
    if (!v || v->metaType() != QMetaType::fromType<QDBusUnixFileDescriptor>()) {
        return -1;
    }
    const auto fd = v->value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) {
        return -1;
    }
    // The message closes its own copy; ours lives until the assertion is released.
    return fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

QDBusMessage screenSaverCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                          QStringLiteral("/org/freedesktop/ScreenSaver"),
                                          QStringLiteral("org.freedesktop.ScreenSaver"), method);
}

std::optional<std::uint32_t> screenSaverCookie(const QDBusMessage& reply) {
    const std::optional<QVariant> v = firstArgument(reply);
    if (!v || v->metaType() != QMetaType::fromType<uint>()) {
        return std::nullopt;
    }
    return v->toUInt();
}

void uninhibitScreenSaver(std::uint32_t cookie) {
    QDBusMessage msg = screenSaverCall(QStringLiteral("UnInhibit"));
    msg << cookie;
    // The answer is not needed, so nothing waits for it.
    msg.setAutoStartService(false);
    QDBusConnection::sessionBus().send(msg);
}

}  // namespace

LogindAssertions::InhibitorFd::~InhibitorFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

LogindAssertions::~LogindAssertions() {
    for (auto& [id, held] : held_) {
        if (const auto* c = std::get_if<ScreenSaverCookie>(&held)) {
            uninhibitScreenSaver(c->cookie);
        }
    }
}

std::uint32_t LogindAssertions::nextId() {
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
                      const int fd = inhibitorFd(reply);
                      if (fd < 0) {
                          done(std::nullopt);
                          return;
                      }
                      done(keep(InhibitorFd(fd)));
                  });
        return;
    }
    QDBusMessage msg = screenSaverCall(QStringLiteral("Inhibit"));
    msg << appName() << QString::fromStdString(name);
    callAsync(QDBusConnection::sessionBus(), msg, &context_,
              [this, done = std::move(done)](const QDBusMessage& reply) {
                  const std::optional<std::uint32_t> cookie = screenSaverCookie(reply);
                  if (!cookie) {
                      done(std::nullopt);
                      return;
                  }
                  done(keep(ScreenSaverCookie{*cookie}));
              });
}

void LogindAssertions::release(std::uint32_t id) {
    const auto it = held_.find(id);
    if (it == held_.end()) {
        return;
    }
    if (const auto* c = std::get_if<ScreenSaverCookie>(&it->second)) {
        uninhibitScreenSaver(c->cookie);
    }
    held_.erase(it);  // closes a logind lock's descriptor
}

}  // namespace roduvera

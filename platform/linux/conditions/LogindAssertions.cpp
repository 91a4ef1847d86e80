#include "LogindAssertions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <optional>
#include <utility>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

constexpr const char* kSystemType = "PreventUserIdleSystemSleep";
constexpr const char* kDisplayType = "PreventUserIdleDisplaySleep";
// Creation runs on the main thread; a stuck service must not hold it for long.
constexpr int kCallTimeoutMs = 3000;
constexpr int kFailed = 1;

QString appName() {
    return QString::fromUtf8(RoduveraIDs::appBundleID.data(),
                             static_cast<qsizetype>(RoduveraIDs::appBundleID.size()));
}

std::optional<QVariant> callAndReply(const QDBusConnection& bus, QDBusMessage msg) {
    const QDBusMessage reply = bus.call(msg, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().constFirst();
}

// logind's Inhibit("idle", who, why, "block"); the lock's descriptor, or -1.
int inhibitIdle(const std::string& name) {
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    msg << QStringLiteral("idle") << appName() << QString::fromStdString(name)
        << QStringLiteral("block");
    const std::optional<QVariant> v = callAndReply(QDBusConnection::systemBus(), msg);
    if (!v || v->metaType() != QMetaType::fromType<QDBusUnixFileDescriptor>()) {
        return -1;
    }
    const auto fd = v->value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) {
        return -1;
    }
    // The wrapper closes its own copy; ours lives until the assertion is released.
    return fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

QDBusMessage screenSaverCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                          QStringLiteral("/org/freedesktop/ScreenSaver"),
                                          QStringLiteral("org.freedesktop.ScreenSaver"), method);
}

std::optional<std::uint32_t> inhibitScreenSaver(const std::string& name) {
    QDBusMessage msg = screenSaverCall(QStringLiteral("Inhibit"));
    msg << appName() << QString::fromStdString(name);
    const std::optional<QVariant> v = callAndReply(QDBusConnection::sessionBus(), msg);
    if (!v || v->metaType() != QMetaType::fromType<uint>()) {
        return std::nullopt;
    }
    return v->toUInt();
}

void uninhibitScreenSaver(std::uint32_t cookie) {
    QDBusMessage msg = screenSaverCall(QStringLiteral("UnInhibit"));
    msg << cookie;
    // The answer is not needed; the service drops it even if we never read it.
    QDBusConnection::sessionBus().call(msg, QDBus::Block, kCallTimeoutMs);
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

int LogindAssertions::create(const std::string& type, int /*level*/, const std::string& name,
                             std::uint32_t& id) {
    if (type == kSystemType) {
        const int fd = inhibitIdle(name);
        if (fd < 0) {
            return kFailed;
        }
        id = nextId();
        held_.emplace(id, InhibitorFd(fd));
        return 0;
    }
    if (type == kDisplayType) {
        const std::optional<std::uint32_t> cookie = inhibitScreenSaver(name);
        if (!cookie) {
            return kFailed;
        }
        id = nextId();
        held_.emplace(id, ScreenSaverCookie{*cookie});
        return 0;
    }
    return kFailed;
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

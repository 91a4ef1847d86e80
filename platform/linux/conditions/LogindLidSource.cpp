#include "LogindLidSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <filesystem>
#include <sstream>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

// Read once a second on the main thread: a stuck logind must cost little.
constexpr int kCallTimeoutMs = 500;

std::optional<bool> logindLidClosed() {
    QDBusMessage msg = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    msg << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("LidClosed");
    const QDBusMessage reply = QDBusConnection::systemBus().call(msg, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    const QVariant v = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (v.metaType() != QMetaType::fromType<bool>()) {
        return std::nullopt;
    }
    return v.toBool();
}

}  // namespace

std::optional<bool> readAcpiLid(const std::string& acpiLidRoot) {
    const auto lids = sysfs::listNames(acpiLidRoot);
    if (!lids) {
        return std::nullopt;
    }
    for (const std::string& lid : *lids) {
        // The file reads like "state:      closed".
        const auto text = sysfs::readTrimmed(std::filesystem::path(acpiLidRoot) / lid / "state");
        if (!text) {
            continue;
        }
        std::istringstream words(*text);
        std::string label;
        std::string state;
        if (!(words >> label >> state) || label != "state:") {
            continue;
        }
        if (state == "closed") {
            return true;
        }
        if (state == "open") {
            return false;
        }
    }
    return std::nullopt;
}

LogindLidSource::LogindLidSource(std::string acpiLidRoot) : acpiLidRoot_(std::move(acpiLidRoot)) {}

std::optional<bool> LogindLidSource::clamshellClosed() {
    if (auto closed = logindLidClosed()) {
        return closed;
    }
    return readAcpiLid(acpiLidRoot_);
}

}  // namespace roduvera

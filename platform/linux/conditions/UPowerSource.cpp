#include "UPowerSource.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>
#include <array>
#include <cmath>

#include "DBusSignalWatch.h"
#include "SysfsPowerSupply.h"

namespace roduvera {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UPower");
const QString kPath = QStringLiteral("/org/freedesktop/UPower");
const QString kInterface = QStringLiteral("org.freedesktop.UPower");
const QString kDeviceInterface = QStringLiteral("org.freedesktop.UPower.Device");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// A stuck daemon must not hold the main thread for long.
constexpr int kCallTimeoutMs = 2000;

constexpr unsigned kBattery = 2;
constexpr unsigned kUps = 3;
constexpr unsigned kCharging = 1;

// UPower's names of its device kinds, by number.
constexpr std::array<const char*, 29> kKindNames{
    "unknown",      "line-power", "battery",  "ups",          "monitor",          "mouse",
    "keyboard",     "pda",        "phone",    "media-player", "tablet",           "computer",
    "gaming-input", "pen",        "touchpad", "modem",        "network",          "headset",
    "speakers",     "headphones", "video",    "other-audio",  "remote-control",   "printer",
    "scanner",      "camera",     "wearable", "toy",          "bluetooth-generic"};

std::optional<QVariant> call(const QString& path, const QString& interface, const QString& method,
                             const QVariantList& args) {
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, interface, method);
    msg.setArguments(args);
    const QDBusMessage reply = QDBusConnection::systemBus().call(msg, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return reply.arguments().constFirst();
}

// A property value as it arrives in a GetAll map or from Get.
QVariant unwrap(const QVariant& v) {
    if (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>()) {
        return v.value<QDBusVariant>().variant();
    }
    return v;
}

template <typename T>
std::optional<T> typed(const QVariantMap& map, const char* key) {
    const auto it = map.constFind(QString::fromLatin1(key));
    if (it == map.constEnd()) {
        return std::nullopt;
    }
    const QVariant v = unwrap(*it);
    if (v.metaType() != QMetaType::fromType<T>()) {
        return std::nullopt;
    }
    return v.value<T>();
}

std::optional<PowerSnapshot> upowerSnapshot() {
    const std::optional<QVariant> devices = call(kPath, kInterface, "EnumerateDevices", {});
    if (!devices || !devices->canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    QList<QDBusObjectPath> paths;
    devices->value<QDBusArgument>() >> paths;

    PowerSnapshot snapshot;
    if (auto onBattery =
            call(kPath, kProperties, "Get", {kInterface, QStringLiteral("OnBattery")})) {
        const QVariant v = unwrap(*onBattery);
        if (v.metaType() == QMetaType::fromType<bool>()) {
            snapshot.providingType = v.toBool() ? "Battery Power" : "AC Power";
        }
    }
    snapshot.sources.emplace();
    for (const QDBusObjectPath& path : paths) {
        const std::optional<QVariant> all =
            call(path.path(), kProperties, "GetAll", {kDeviceInterface});
        if (!all || !all->canConvert<QDBusArgument>()) {
            snapshot.sources->push_back(std::nullopt);
            continue;
        }
        QVariantMap map;
        all->value<QDBusArgument>() >> map;
        snapshot.sources->push_back(
            describeUPowerDevice(typed<uint>(map, "Type"), typed<bool>(map, "PowerSupply"),
                                 typed<bool>(map, "IsPresent"), typed<double>(map, "Percentage"),
                                 typed<uint>(map, "State")));
    }
    return snapshot;
}

bool upowerPresent() {
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    return bus != nullptr && bus->isServiceRegistered(kService).value();
}

// UPower's signals, and a sampler of power_supply standing in while UPower is away.
class PowerWatch final : public Subscription {
  public:
    PowerWatch(std::unique_ptr<Subscription> dbusSignals, std::unique_ptr<Subscription> poll)
        : dbusSignals_(std::move(dbusSignals)), poll_(std::move(poll)) {}

  private:
    std::unique_ptr<Subscription> dbusSignals_;
    std::unique_ptr<Subscription> poll_;
};

}  // namespace

PowerSourceDescription describeUPowerDevice(std::optional<unsigned> type,
                                            std::optional<bool> powerSupply,
                                            std::optional<bool> isPresent,
                                            std::optional<double> percentage,
                                            std::optional<unsigned> state) {
    PowerSourceDescription d;
    if (type) {
        if (*type == kBattery && powerSupply.value_or(false)) {
            d.type = "InternalBattery";
        } else if (*type == kUps) {
            d.type = "UPS";
        } else if (*type < kKindNames.size()) {
            d.type = kKindNames[*type];
        }
    }
    if (percentage && std::isfinite(*percentage) && isPresent.value_or(true)) {
        d.currentCapacity = std::lround(*percentage);
    }
    if (state) {
        d.isCharging = *state == kCharging;
    }
    return d;
}

UPowerSource::UPowerSource(std::string sysfsRoot, MainQueue& queue,
                           std::chrono::milliseconds pollInterval)
    : root_(std::move(sysfsRoot)), queue_(queue), pollInterval_(pollInterval) {}

std::optional<PowerSnapshot> UPowerSource::snapshot() {
    if (auto fromUPower = upowerSnapshot()) {
        return fromUPower;
    }
    return readSysfsPowerSupply(root_);
}

std::unique_ptr<Subscription> UPowerSource::observe(std::function<void()> onChange) {
    auto shared = std::make_shared<std::function<void()>>(std::move(onChange));
    auto notify = [shared] {
        if (*shared) {
            (*shared)();
        }
    };
    std::vector<DBusSignalWatch::Match> matches{
        {kService, kPath, kInterface, QStringLiteral("DeviceAdded")},
        {kService, kPath, kInterface, QStringLiteral("DeviceRemoved")},
        {kService, QString(), kProperties, QStringLiteral("PropertiesChanged")},
    };
    auto dbusSignals =
        std::make_unique<DBusSignalWatch>(QDBusConnection::systemBus(), std::move(matches), notify);
    auto poll = queue_.every(pollInterval_,
                             [root = root_, last = readSysfsPowerSupply(root_), notify]() mutable {
                                 if (upowerPresent()) {
                                     return;
                                 }
                                 auto now = readSysfsPowerSupply(root);
                                 if (samePowerSnapshot(now, last)) {
                                     return;
                                 }
                                 last = std::move(now);
                                 notify();
                             });
    return std::make_unique<PowerWatch>(std::move(dbusSignals), std::move(poll));
}

}  // namespace roduvera

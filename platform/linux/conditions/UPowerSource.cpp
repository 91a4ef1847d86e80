#include "UPowerSource.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>
#include <cmath>
#include <vector>

#include "DBusSignalWatch.h"
#include "SysfsPowerSupply.h"

namespace roduvera {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UPower");
const QString kPath = QStringLiteral("/org/freedesktop/UPower");
const QString kInterface = QStringLiteral("org.freedesktop.UPower");
const QString kDeviceInterface = QStringLiteral("org.freedesktop.UPower.Device");
const QString kDisplayDevice = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// A daemon that does not answer within this long counts as gone until it answers again.
constexpr int kCallTimeoutMs = 5000;

constexpr unsigned kBattery = 2;
constexpr unsigned kUps = 3;
constexpr unsigned kCharging = 1;

// The last of UPower's device kinds by number (bluetooth-generic); a greater number is none
// UPower knows of.
constexpr unsigned kLastKind = 28;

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

std::optional<PowerSourceDescription> describeDisplayDevice(const QVariantMap& map) {
    return describeUPowerDisplayDevice(
        typed<bool>(map, "IsPresent"), typed<uint>(map, "Type"), typed<double>(map, "Percentage"),
        typed<double>(map, "Energy"), typed<double>(map, "EnergyFull"), typed<uint>(map, "State"));
}

QDBusMessage upowerCall(const QString& path, const QString& method, const QVariantList& args) {
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, kProperties, method);
    msg.setArguments(args);
    return msg;
}

}  // namespace

std::optional<PowerSourceDescription> describeUPowerDisplayDevice(
    std::optional<bool> isPresent, std::optional<unsigned> type, std::optional<double> percentage,
    std::optional<double> energy, std::optional<double> energyFull, std::optional<unsigned> state) {
    if (!isPresent.value_or(false)) {
        return std::nullopt;
    }
    // A bay with no pack in it still counts as a battery for UPower 0.99: its display device is
    // then present at 0 % and holds no energy at all. A pack that reports only its capacity
    // holds no energy either, but it reads more than 0 %.
    const bool holdsNothing =
        percentage.value_or(0) <= 0 && energy.value_or(0) <= 0 && energyFull.value_or(0) <= 0;
    if (holdsNothing) {
        return std::nullopt;
    }
    PowerSourceDescription d = describeUPowerDevice(type, true, true, percentage, state);
    if (d.type != PowerSourceType::internalBattery) {
        return std::nullopt;
    }
    return d;
}

PowerSourceDescription describeUPowerDevice(std::optional<unsigned> type,
                                            std::optional<bool> powerSupply,
                                            std::optional<bool> isPresent,
                                            std::optional<double> percentage,
                                            std::optional<unsigned> state) {
    PowerSourceDescription d;
    if (type) {
        if (*type == kBattery && powerSupply.value_or(false)) {
            d.type = PowerSourceType::internalBattery;
        } else if (*type == kUps) {
            d.type = PowerSourceType::ups;
        } else if (*type <= kLastKind) {
            d.type = PowerSourceType::other;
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

// The bus side: the name watch, the signal matches and the calls in flight. Replies arrive on
// the main thread through the Qt event loop.
class UPowerSource::Link {
  public:
    Link(std::function<void(std::optional<PowerSnapshot>)> onAnswer, std::string sysfsRoot)
        : onAnswer_(std::move(onAnswer)),
          root_(std::move(sysfsRoot)),
          bus_(QDBusConnection::systemBus()),
          names_(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
        QObject::connect(&names_, &QDBusServiceWatcher::serviceOwnerChanged, &context_,
                         [this](const QString&, const QString&, const QString& owner) {
                             // Whatever was asked of the owner that went is answered no more:
                             // half an answer from a daemon that died between two replies is
                             // no answer, and a new owner is asked afresh.
                             ++owners_;
                             inFlight_ = false;
                             again_ = false;
                             if (owner.isEmpty()) {
                                 onAnswer_(std::nullopt);
                             } else {
                                 refresh();
                             }
                         });
        std::vector<DBusSignalWatch::Match> matches{
            {kService, kPath, kProperties, QStringLiteral("PropertiesChanged")},
            {kService, kDisplayDevice, kProperties, QStringLiteral("PropertiesChanged")},
        };
        signals_ =
            std::make_unique<DBusSignalWatch>(bus_, std::move(matches), [this] { refresh(); });
        refresh();
    }

    // Asks UPower afresh; a change signalled while a question is out asks again after it.
    void refresh() {
        if (inFlight_) {
            again_ = true;
            return;
        }
        inFlight_ = true;
        again_ = false;
        auto onBattery = std::make_shared<std::optional<bool>>();
        auto display = std::make_shared<std::optional<QVariantMap>>();
        auto pending = std::make_shared<int>(2);
        auto done = [this, onBattery, display, pending, owner = owners_] {
            if (--*pending == 0 && owner == owners_) {
                finish(*onBattery, *display);
            }
        };
        send(upowerCall(kPath, QStringLiteral("Get"), {kInterface, QStringLiteral("OnBattery")}),
             [onBattery, done](const QDBusMessage& reply) {
                 if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                     const QVariant v = unwrap(reply.arguments().constFirst());
                     if (v.metaType() == QMetaType::fromType<bool>()) {
                         *onBattery = v.toBool();
                     }
                 }
                 done();
             });
        send(upowerCall(kDisplayDevice, QStringLiteral("GetAll"), {kDeviceInterface}),
             [display, done](const QDBusMessage& reply) {
                 if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                     reply.arguments().constFirst().canConvert<QDBusArgument>()) {
                     QVariantMap map;
                     reply.arguments().constFirst().value<QDBusArgument>() >> map;
                     *display = std::move(map);
                 }
                 done();
             });
    }

  private:
    void send(const QDBusMessage& msg, std::function<void(const QDBusMessage&)> onReply) {
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, kCallTimeoutMs), &context_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context_,
                         [onReply = std::move(onReply)](QDBusPendingCallWatcher* w) {
                             w->deleteLater();
                             onReply(w->reply());
                         });
    }

    void finish(std::optional<bool> onBattery, const std::optional<QVariantMap>& display) {
        inFlight_ = false;
        if (!onBattery) {
            // Not there, or not answering: the files stand in.
            onAnswer_(std::nullopt);
        } else {
            PowerSnapshot snapshot;
            snapshot.providingType = *onBattery ? ProvidingType::battery : ProvidingType::ac;
            snapshot.sources.emplace();
            if (display) {
                if (auto battery = describeDisplayDevice(*display)) {
                    snapshot.sources->push_back(std::move(*battery));
                }
            } else if (auto files = readSysfsPowerSupply(root_); files && files->sources) {
                // A UPower without a display device: the batteries from the files.
                snapshot.sources = std::move(files->sources);
            }
            onAnswer_(std::move(snapshot));
        }
        if (again_) {
            refresh();
        }
    }

    std::function<void(std::optional<PowerSnapshot>)> onAnswer_;
    std::string root_;
    QDBusConnection bus_;
    QObject context_;  // ends every reply handler with the link
    QDBusServiceWatcher names_;
    std::unique_ptr<DBusSignalWatch> signals_;
    bool inFlight_ = false;
    bool again_ = false;
    unsigned owners_ = 0;  // owner changes of UPower's name so far
};

struct UPowerSource::Observers {
    std::map<int, std::function<void()>> callbacks;
    int lastId = 0;
};

namespace {

class Observation final : public Subscription {
  public:
    Observation(std::weak_ptr<void> observers, std::function<void()> end)
        : observers_(std::move(observers)), end_(std::move(end)) {}
    ~Observation() override {
        if (!observers_.expired()) {
            end_();
        }
    }

  private:
    std::weak_ptr<void> observers_;
    std::function<void()> end_;
};

}  // namespace

UPowerSource::UPowerSource(std::string sysfsRoot, MainQueue& queue,
                           std::chrono::milliseconds pollInterval)
    : root_(std::move(sysfsRoot)),
      queue_(queue),
      pollInterval_(pollInterval),
      observers_(std::make_shared<Observers>()),
      link_(std::make_unique<Link>(
          [this](std::optional<PowerSnapshot> answer) { answered(std::move(answer)); }, root_)) {}

UPowerSource::~UPowerSource() = default;

std::optional<PowerSnapshot> UPowerSource::snapshot() {
    if (upower_) {
        return upower_;
    }
    return readSysfsPowerSupply(root_);
}

void UPowerSource::answered(std::optional<PowerSnapshot> fromUPower) {
    upower_ = std::move(fromUPower);
    updatePolling();
    notifyIfChanged();
}

void UPowerSource::notifyIfChanged() {
    if (observers_->callbacks.empty()) {
        return;
    }
    std::optional<PowerSnapshot> now = snapshot();
    if (samePowerSnapshot(now, seen_)) {
        return;
    }
    seen_ = std::move(now);
    // A callback may end its own observation or another's: call only those still there.
    std::vector<int> ids;
    for (const auto& [id, _] : observers_->callbacks) {
        ids.push_back(id);
    }
    const std::shared_ptr<Observers> keep = observers_;
    for (const int id : ids) {
        const auto it = keep->callbacks.find(id);
        if (it == keep->callbacks.end()) {
            continue;
        }
        const std::function<void()> callback = it->second;
        callback();
    }
}

void UPowerSource::updatePolling() {
    // The files change without a signal: they are sampled only while observed and while UPower
    // is not answering, so a running UPower costs no timer at all.
    if (observers_->callbacks.empty() || upower_) {
        poll_.reset();
    } else if (!poll_) {
        poll_ = queue_.every(pollInterval_, [this] { notifyIfChanged(); });
    }
}

std::unique_ptr<Subscription> UPowerSource::observe(std::function<void()> onChange) {
    if (observers_->callbacks.empty()) {
        seen_ = snapshot();
    }
    const int id = ++observers_->lastId;
    observers_->callbacks.emplace(id, std::move(onChange));
    updatePolling();
    return std::make_unique<Observation>(observers_, [this, id] {
        observers_->callbacks.erase(id);
        updatePolling();
    });
}

}  // namespace roduvera

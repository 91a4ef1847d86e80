#include "SystemdServiceManager.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QStringList>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "HelperProtocol.h"

namespace roduvera {

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");

// How long a unit-management call the user started may take: long enough for someone to answer
// the desktop's polkit agent, and no longer, so that a prompt nobody answers ends. Any other call
// is answered by systemd at once.
constexpr int kInteractiveTimeoutMs = 120 * 1000;
constexpr int kCallTimeoutMs = 25 * 1000;

QString unitName() {
    return QString::fromUtf8(HelperProtocol::kUnitName.data(),
                             static_cast<qsizetype>(HelperProtocol::kUnitName.size()));
}

// Errors that say the unit (file) does not exist.
bool isMissingUnit(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.systemd1.NoSuchUnit") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.FileNotFound");
}

ServiceError serviceError(const QDBusMessage& reply) {
    const QString message =
        reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    ServiceError error;
    error.description = message.toStdString();
    error.code = static_cast<long>(QDBusError(reply).type());
    error.fullDescription = (reply.errorName() + QStringLiteral(": ") + message).toStdString();
    return error;
}

QDBusMessage managerCall(const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManager, method);
    message.setArguments(arguments);
    return message;
}

bool failed(const QDBusMessage& reply) {
    return reply.type() != QDBusMessage::ReplyMessage;
}

// A polkit subject: its kind and what identifies it, (sa{sv}).
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

using PolkitDetails = QMap<QString, QString>;

// Hands systemd's change signals to a callback, on the event loop.
class ChangeRelay final : public QObject {
    Q_OBJECT
  public:
    explicit ChangeRelay(std::function<void()> changed) : changed_(std::move(changed)) {}

  public slots:
    void unitFilesChanged() { changed_(); }
    // Sent before (true) and after (false) systemd loads its units again.
    void reloading(bool starting) {
        if (!starting) {
            changed_();
        }
    }

  private:
    std::function<void()> changed_;
};

}  // namespace
}  // namespace roduvera

Q_DECLARE_METATYPE(roduvera::PolkitSubject)

namespace roduvera {
namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const PolkitSubject& subject) {
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitSubject& subject) {
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

// Whether polkit's answer to CheckAuthorization, (bba{ss}), says authorized.
bool authorized(const QDBusMessage& reply) {
    if (failed(reply) || reply.arguments().isEmpty()) {
        return false;
    }
    const auto result = reply.arguments().first().value<QDBusArgument>();
    if (result.currentSignature() != QLatin1String("(bba{ss})")) {
        return false;
    }
    bool isAuthorized = false;
    bool isChallenge = false;
    PolkitDetails details;
    result.beginStructure();
    result >> isAuthorized >> isChallenge >> details;
    result.endStructure();
    return isAuthorized;
}

}  // namespace

SystemdServiceManager::SystemdServiceManager() : bus_(QDBusConnection::systemBus()) {
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitDetails>();
}

SystemdServiceManager::~SystemdServiceManager() = default;

void SystemdServiceManager::send(const QDBusMessage& message, int timeoutMs, Reply reply) {
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, timeoutMs), &calls_);
    // Answered from the event loop, also when the call failed at once.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &calls_,
                     [watcher, reply = std::move(reply)] {
                         const QDBusMessage answer = watcher->reply();
                         watcher->deleteLater();
                         reply(answer);
                     });
}

void SystemdServiceManager::manage(std::vector<Step> steps, Interaction interaction,
                                   CallDone done) {
    if (steps.empty()) {
        done(std::nullopt);
        return;
    }
    Step step = std::move(steps.front());
    steps.erase(steps.begin());
    QDBusMessage message = managerCall(step.method, step.arguments);
    // systemd lets polkit ask the session's agent (an administrator's password) only when the
    // caller allows it; without the flag a desktop user is simply refused.
    const bool interactive = interaction == Interaction::allowed;
    message.setInteractiveAuthorizationAllowed(interactive);
    send(message, interactive ? kInteractiveTimeoutMs : kCallTimeoutMs,
         [this, steps = std::move(steps), interaction, done = std::move(done),
          missingUnitIsDone = step.missingUnitIsDone](const QDBusMessage& reply) mutable {
             if (failed(reply) && !(missingUnitIsDone && isMissingUnit(reply.errorName()))) {
                 done(serviceError(reply));
                 return;
             }
             manage(std::move(steps), interaction, std::move(done));
         });
}

ServiceStatus SystemdServiceManager::statusForUnitFileState(const QString& state) {
    static constexpr std::array kLoadable{
        "enabled", "enabled-runtime", "linked",   "linked-runtime", "alias",
        "static",  "indirect",        "disabled", "generated",      "transient",
    };
    if (state == QLatin1String("masked") || state == QLatin1String("masked-runtime")) {
        return ServiceStatus::notRegistered;
    }
    for (const char* loadable : kLoadable) {
        if (state == QLatin1String(loadable)) {
            return ServiceStatus::enabled;
        }
    }
    return ServiceStatus::unknown;
}

void SystemdServiceManager::status(StatusDone done) {
    send(managerCall(QStringLiteral("GetUnitFileState"), {unitName()}), kCallTimeoutMs,
         [done = std::move(done)](const QDBusMessage& reply) {
             if (failed(reply)) {
                 done(isMissingUnit(reply.errorName()) ? ServiceStatus::notFound
                                                       : ServiceStatus::unknown);
                 return;
             }
             const QVariant state = reply.arguments().value(0);
             if (state.typeId() != QMetaType::QString) {
                 done(ServiceStatus::unknown);
                 return;
             }
             done(statusForUnitFileState(state.toString()));
         });
}

void SystemdServiceManager::registerService(Interaction interaction, CallDone done) {
    manage({{QStringLiteral("UnmaskUnitFiles"), {QStringList{unitName()}, false}},
            {QStringLiteral("Reload"), {}}},
           interaction, std::move(done));
}

void SystemdServiceManager::unregisterService(Interaction interaction, CallDone done) {
    // A unit that is not loaded has nothing to stop.
    std::vector<Step> steps{
        {QStringLiteral("StopUnit"), {unitName(), QStringLiteral("replace")}, true},
        {QStringLiteral("MaskUnitFiles"), {QStringList{unitName()}, false, false}},
        {QStringLiteral("Reload"), {}}};
    if (interaction == Interaction::allowed) {
        manage(std::move(steps), interaction, std::move(done));
        return;
    }
    // systemd lets polkit ask the desktop's agent whether a unit may be stopped, whatever the
    // caller allows, so a step that must not ask first asks polkit itself, without interaction
    // (polkit authorizes root for anything), and where an administrator would be needed it is
    // refused as systemd refuses the other calls.
    mayStopWithoutAsking([this, steps = std::move(steps), interaction,
                          done = std::move(done)](bool allowed) mutable {
        if (!allowed) {
            done(serviceError(QDBusMessage::createError(
                QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
                QStringLiteral("Interactive authentication required."))));
            return;
        }
        manage(std::move(steps), interaction, std::move(done));
    });
}

void SystemdServiceManager::mayStopWithoutAsking(std::function<void(bool)> done) {
    QDBusMessage check =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                       QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                       QStringLiteral("CheckAuthorization"));
    const PolkitSubject self{QStringLiteral("system-bus-name"),
                             {{QStringLiteral("name"), bus_.baseService()}}};
    // The details systemd gives polkit for this stop, so that rules judge it the same.
    const PolkitDetails details{{QStringLiteral("unit"), unitName()},
                                {QStringLiteral("verb"), QStringLiteral("stop")}};
    check.setArguments({QVariant::fromValue(self),
                        QStringLiteral("org.freedesktop.systemd1.manage-units"),
                        QVariant::fromValue(details), 0u, QString()});
    send(check, kCallTimeoutMs,
         [done = std::move(done)](const QDBusMessage& reply) { done(authorized(reply)); });
}

void SystemdServiceManager::setOnChange(std::function<void()> changed) {
    auto relay = std::make_unique<ChangeRelay>(std::move(changed));
    bus_.connect(kSystemd, kManagerPath, kManager, QStringLiteral("UnitFilesChanged"), relay.get(),
                 SLOT(unitFilesChanged()));
    bus_.connect(kSystemd, kManagerPath, kManager, QStringLiteral("Reloading"), relay.get(),
                 SLOT(reloading(bool)));
    changes_ = std::move(relay);
}

}  // namespace roduvera

#include "SystemdServiceManager.moc"

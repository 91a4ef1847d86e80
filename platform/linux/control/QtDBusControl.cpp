/*
 * Serves keep-awake as one virtual D-Bus object: method calls are handed to a ControlRequests, and
 * the state last published is read back as properties. Requests that may take time carry a
 * callback that sends the reply later, so the main thread need not wait for the outcome. In the
 * other direction, a new state is stored, compared with the one before and announced where it
 * differs. serve() has to come first: until it has registered the object, states are stored but no
 * signals go out.
 */
#include "QtDBusControl.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "ControlIntrospection.h"
#include "ControlNames.h"

namespace roduvera {

namespace {

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

QString interfaceName() {
    return QString::fromLatin1(control::kInterface);
}

QString objectPath() {
    return QString::fromLatin1(control::kObjectPath);
}

// The answer to a request that may come later: the reply (b on, s reason) to message.
ControlRequests::Answer replyLater(const QDBusConnection& connection, QDBusMessage message) {
    // Tells QtDBus that the reply comes by hand, after handleMessage() has returned.
    message.setDelayedReply(true);
    // Connection and message are held by value, so the callback can outlive the call that made it.
    // The message knows its sender and serial, which createReply() needs. A D-Bus call takes one
    // reply, so the callback is for one use.
    return [connection, message](bool on, const std::string& reason) {
        QDBusConnection(connection)
            .send(message.createReply(QVariantList{on, QString::fromStdString(reason)}));
    };
}

// Ends when the client's name leaves the bus. The watcher is deleted later, so the handle may
// go from inside its own callback.
class ClientWatch final : public Subscription {
  public:
    // Two sources can report the client gone: the watcher's signal and the answer to NameHasOwner.
    // Both go through fire(), which lets only the first one through.
    ClientWatch(const QDBusConnection& connection, const QString& client,
                std::function<void()> gone)
        : gone_(std::make_shared<std::function<void()>>(std::move(gone))) {
        watcher_ = new QDBusServiceWatcher(client, connection,
                                           QDBusServiceWatcher::WatchForUnregistration);
        // The callbacks hold only a weak pointer. Once the handle is destroyed, an event that
        // still reaches the watcher finds nothing to call.
        std::weak_ptr<std::function<void()>> weakGone = gone_;
        QObject::connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, watcher_,
                         [weakGone] { fire(weakGone); });
        // The client may have left before the watch began.
        auto* pending = new QDBusPendingCallWatcher(
            connection.interface()->asyncCall(QStringLiteral("NameHasOwner"), client), watcher_);
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, watcher_,
                         [weakGone](QDBusPendingCallWatcher* call) {
                             const QDBusPendingReply<bool> reply = *call;
                             call->deleteLater();
                             // A failed query says nothing about the client, so only a clear no
                             // counts as gone.
                             if (reply.isValid() && !reply.value()) {
                                 fire(weakGone);
                             }
                         });
    }
    ~ClientWatch() override {
        // The QPointer is null if the watcher has been deleted already, for example along with its
        // thread's Qt objects; otherwise it goes once control is back in the event loop.
        if (watcher_) {
            watcher_->deleteLater();
        }
    }

  private:
    static void fire(const std::weak_ptr<std::function<void()>>& weakGone) {
        if (auto gone = weakGone.lock()) {
            // The function is moved out before it runs, so a second report finds it empty, and the
            // callback may destroy this watch without destroying the function it is running in.
            auto call = std::move(*gone);
            *gone = nullptr;
            if (call) {
                call();
            }
        }
    }

    // The only lasting strong reference: its end is what silences the callbacks.
    std::shared_ptr<std::function<void()>> gone_;
    QPointer<QDBusServiceWatcher> watcher_;
};

}  // namespace

// What the bus talks to. QtDBusControl sets requests and state directly, and both are read on each
// incoming call.
class QtDBusControl::Object final : public QDBusVirtualObject {
  public:
    explicit Object(MainQueue& queue) : queue_(queue) {}

    // Null until serve(); not owned, so it has to stay alive while calls can arrive.
    ControlRequests* requests = nullptr;
    ControlState state;

    // The properties with their values now.
    QVariantMap properties() const {
        // The value types decide the D-Bus types: Holds and TimeLeft are made uint so that they go
        // out as u.
        return QVariantMap{{QStringLiteral("On"), state.on},
                           {QStringLiteral("LastReason"), QString::fromStdString(state.lastReason)},
                           {QStringLiteral("Holds"), static_cast<uint>(state.holds)},
                           {QStringLiteral("TimeLeft"), timeLeft()}};
    }

    QString introspect(const QString&) const override {
        return QString::fromUtf8(kControlIntrospection);
    }

    // True means that a reply was sent or will be; false leaves the message to QtDBus.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) {
            return false;
        }
        if (message.interface() == kProperties) {
            return handleProperties(message, connection);
        }
        // D-Bus allows a call without an interface, and such a call is taken as one to this
        // interface.
        if (!message.interface().isEmpty() && message.interface() != interfaceName()) {
            return false;
        }
        if (requests == nullptr) {
            return false;
        }
        const QString member = message.member();
        const QString signature = message.signature();
        // For a received message this is the sender's bus name. Holds are taken and released under
        // it, so a client can release only from the connection that took the hold.
        const QString client = message.service();
        // A known name with the wrong arguments, such as TurnOn with a number, matches no branch
        // and ends as UnknownMethod.
        if (member == QLatin1String("TurnOn") && signature.isEmpty()) {
            requests->turnOn(std::chrono::seconds(0), replyLater(connection, message));
        } else if (member == QLatin1String("TurnOnFor") && signature == QLatin1String("u")) {
            requests->turnOn(seconds(message), replyLater(connection, message));
        } else if (member == QLatin1String("TurnOff") && signature.isEmpty()) {
            // Answered once keep-awake is off, so a status asked next already says so.
            message.setDelayedReply(true);
            // The empty reply is built now and sent when the callback runs.
            requests->turnOff(
                [connection, reply = message.createReply()] { connection.send(reply); });
        } else if (member == QLatin1String("Hold") && signature == QLatin1String("u")) {
            requests->hold(client.toStdString(), seconds(message), replyLater(connection, message));
        } else if (member == QLatin1String("Release") && signature.isEmpty()) {
            // Has no callback, so the reply goes out as soon as release() returns.
            requests->release(client.toStdString());
            connection.send(message.createReply());
        } else {
            connection.send(message.createErrorReply(
                QDBusError::UnknownMethod,
                QStringLiteral("No method %1(%2) in %3").arg(member, signature, interfaceName())));
        }
        return true;
    }

  private:
    static std::chrono::seconds seconds(const QDBusMessage& message) {
        // The signature u was checked by the caller, so the first argument is there and is an
        // unsigned number.
        return std::chrono::seconds(message.arguments().value(0).toUInt());
    }

    // Whole seconds until the time limits end keep-awake at the latest, rounded up while they
    // have not; 0 without a limit.
    uint timeLeft() const {
        if (!state.offAt) {
            return 0;
        }
        // With 89.2 s left this gives 90.
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(*state.offAt - queue_.monotonicNow()).count();
        // A limit that has just passed gives 0 or less, which is raised to 1, because 0 would read
        // as having no limit.
        return static_cast<uint>(std::clamp<long long>(left, 1, std::numeric_limits<uint>::max()));
    }

    MainQueue& queue_;

    // The interface asked about is the first argument. For a foreign one, GetAll answers with an
    // empty map and Get with an error.
    bool handleProperties(const QDBusMessage& message, const QDBusConnection& connection) {
        const QVariantList args = message.arguments();
        const QString member = message.member();
        const bool ours = !args.isEmpty() && args.at(0).toString() == interfaceName();
        if (member == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
            connection.send(
                message.createReply(QVariant::fromValue(ours ? properties() : QVariantMap{})));
            return true;
        }
        if (member == QLatin1String("Get") && message.signature() == QLatin1String("ss")) {
            const QVariantMap all = properties();
            // The signature ss guarantees a second argument.
            const QString name = args.at(1).toString();
            if (!ours || !all.contains(name)) {
                connection.send(message.createErrorReply(
                    QDBusError::UnknownProperty, QStringLiteral("No property %1").arg(name)));
            } else {
                // Get has to answer with a variant, so the value is wrapped; sent bare, it would
                // go out as a plain b, s or u.
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all[name]))));
            }
            return true;
        }
        // Refused whatever its arguments are, known property or not.
        if (member == QLatin1String("Set")) {
            connection.send(message.createErrorReply(
                QDBusError::PropertyReadOnly,
                QStringLiteral("The properties of %1 are read-only").arg(interfaceName())));
            return true;
        }
        return false;
    }
};

QtDBusControl::QtDBusControl(QDBusConnection connection, MainQueue& queue)
    : connection_(std::move(connection)), object_(std::make_unique<Object>(queue)) {}

// Runs before object_ is destroyed, so the bus can't pass a call to an object that is gone.
QtDBusControl::~QtDBusControl() {
    if (registered_) {
        connection_.unregisterObject(objectPath());
    }
}

void QtDBusControl::serve(ControlRequests& requests) {
    // Set before registering, so the first call from the bus finds it. Calling serve() again
    // replaces the receiver and, if registering failed before, tries once more.
    object_->requests = &requests;
    if (!registered_ && connection_.isConnected()) {
        registered_ = connection_.registerVirtualObject(objectPath(), object_.get(),
                                                        QDBusConnection::SingleNode);
    }
}

void QtDBusControl::publish(const ControlState& state) {
    // Taken before the new state overwrites the old one, as the comparison below needs both.
    const QVariantMap before = object_->properties();
    object_->state = state;
    const QVariantMap now = object_->properties();
    // TimeLeft changes every second: it is read, never announced.
    QVariantMap changed;
    // If On goes false with the same LastReason as before, the signal carries On without
    // LastReason, and a listener has to ask for the reason.
    for (const char* name : {"On", "LastReason", "Holds"}) {
        const QString key = QString::fromLatin1(name);
        if (before.value(key) != now.value(key)) {
            changed.insert(key, now.value(key));
        }
    }
    // The state is stored by now, so a later GetAll or Get still answers with it.
    if (!registered_ || changed.isEmpty()) {
        return;
    }
    QDBusMessage signal =
        QDBusMessage::createSignal(objectPath(), kProperties, QStringLiteral("PropertiesChanged"));
    // The last argument lists properties that changed without their values; it is empty because
    // each value is sent along.
    signal << interfaceName() << changed << QStringList{};
    connection_.send(signal);
}

// Goes out on each call, even with the same sentence as last time, which PropertiesChanged would
// leave out.
void QtDBusControl::turnedOff(const std::string& sentence) {
    if (!registered_) {
        return;
    }
    QDBusMessage signal =
        QDBusMessage::createSignal(objectPath(), interfaceName(), QStringLiteral("TurnedOff"));
    signal << QString::fromStdString(sentence);
    connection_.send(signal);
}

// The watch lasts as long as the returned handle. gone runs at most once, later from the event
// loop and not from within this call, even when the client has already left.
std::unique_ptr<Subscription> QtDBusControl::watchClient(const std::string& client,
                                                         std::function<void()> gone) {
    return std::make_unique<ClientWatch>(connection_, QString::fromStdString(client),
                                         std::move(gone));
}

}  // namespace roduvera

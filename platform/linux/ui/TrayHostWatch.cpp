/*
 * Keeps two facts current: whether a status-notifier host is registered on the given bus, and
 * which window owns the X11 tray selection. Bus signals start an asynchronous property read whose
 * answer ends in setStatusNotifierHost(), while X events caught by the native filter queue
 * checkXEmbedTray(), which asks the X server again. The events serve mainly as prompts, so a
 * missed detail in one does not matter once the state is read afresh. changed() goes out when a
 * stored answer moves.
 */
#include "TrayHostWatch.h"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <string>

namespace roduvera {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// The X screen number of the display the application is on (":0.1" is screen 1).
int screenNumber() {
    // Searching for the dot starts at the last colon, so dots in a host name do not count:
    // "a.b:0.1" has its colon at 3 and the dot at 5, giving 1. ":0" has no dot and gives 0.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) {
        return 0;
    }
    const std::string text(display);
    const auto colon = text.rfind(':');
    const auto dot = text.find('.', colon == std::string::npos ? 0 : colon);
    return dot == std::string::npos ? 0 : std::atoi(text.c_str() + dot + 1);
}

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    // The 0 asks the server to create the atom if it is new, so there is something to compare with
    // even before any tray has run. This blocks for the reply; a failed request gives
    // XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace

// The tray selection on Qt's own X connection: who owns it, and the events that tell it changed
// (a new owner announces itself with a MANAGER message on the root window, which Qt already
// listens to; the owner's window is destroyed when its tray goes).
class TrayHostWatch::XcbFilter final : public QAbstractNativeEventFilter {
  public:
    XcbFilter(TrayHostWatch& watch, xcb_connection_t* connection) : watch_(watch), c_(connection) {
        selection_ = intern(c_, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber()));
        manager_ = intern(c_, "MANAGER");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~XcbFilter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    // The selection's owner now (0: none), watched for its end.
    std::uint32_t owner() {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
        const xcb_window_t owner = reply != nullptr ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
        std::free(reply);
        if (owner != XCB_WINDOW_NONE) {
            // The server reports the destruction of another client's window only to those who
            // selected structure events on it. The request has no reply to wait for, so without
            // the flush it could stay in the output buffer.
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c_, owner, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(c_);
        }
        return owner;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") {
            return false;
        }
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client, as MANAGER messages are; it is masked
        // off so that they match the case labels.
        switch (event->response_type & 0x7f) {
            case XCB_CLIENT_MESSAGE: {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
                // Managers of other selections announce themselves the same way; the second data
                // word names the selection that was taken.
                if (m->type == manager_ && m->data.data32[1] == selection_) {
                    recheck();
                }
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
                if (d->window == watch_.xembedOwner_) {
                    recheck();
                }
                break;
            }
            default:
                break;
        }
        // False lets Qt go on handling the event, including those acted on here.
        return false;
    }

  private:
    // Not inside Qt's event handling: the check waits for the X server's answer.
    void recheck() {
        // With the watch as context object, a queued check is dropped if the watch is destroyed
        // first.
        QMetaObject::invokeMethod(
            &watch_, [w = &watch_] { w->checkXEmbedTray(); }, Qt::QueuedConnection);
    }

    TrayHostWatch& watch_;
    xcb_connection_t* c_;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_atom_t manager_ = XCB_ATOM_NONE;
};

TrayHostWatch::TrayHostWatch(QDBusConnection bus) : bus_(std::move(bus)) {
    if (bus_.isConnected()) {
        serviceWatcher_ = std::make_unique<QDBusServiceWatcher>(
            kWatcher, bus_, QDBusServiceWatcher::WatchForOwnerChange);
        connect(serviceWatcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) {
                    // An empty new owner means the name was given up, so there is nobody to ask
                    // and the host is gone at once.
                    if (owner.isEmpty()) {
                        setStatusNotifierHost(false);
                        return;
                    }
                    emit watcherAppeared();
                    checkStatusNotifierHost();
                });
        for (const char* signal :
             {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
            // Both signals lead to the same question, since one host leaving does not tell whether
            // another remains.
            bus_.connect(kWatcher, kWatcherPath, kWatcher, QString::fromLatin1(signal), this,
                         SLOT(checkStatusNotifierHost()));
        }
        // The signals report only later changes, so the present state has to be asked for.
        checkStatusNotifierHost();
    }
    // Only X11 has XEmbed trays (the offscreen platform answers as X11 without a connection).
    auto* x11 = qGuiApp != nullptr && QGuiApplication::platformName() == QLatin1String("xcb")
                    ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                    : nullptr;
    if (x11 != nullptr && x11->connection() != nullptr) {
        xcb_ = std::make_unique<XcbFilter>(*this, x11->connection());
        // Stored without changed(), as nobody can be connected during construction. The bus answer
        // comes later and may emit it.
        xembedOwner_ = xcb_->owner();
    }
}

// Defined here because XcbFilter is incomplete in the header and unique_ptr needs the whole type
// to destroy it.
TrayHostWatch::~TrayHostWatch() = default;

void TrayHostWatch::checkStatusNotifierHost() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Only the newest question counts: if 4 is followed by 5, the reply to 4 finds generation_ at
    // 5 and is dropped.
    const quint64 asked = ++generation_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, asked](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                if (asked != generation_) {
                    return;  // a later question is on its way
                }
                const QDBusPendingReply<QDBusVariant> reply = *call;
                // An error, such as no watcher on the bus, counts as no host.
                setStatusNotifierHost(!reply.isError() && reply.value().variant().toBool());
            });
}

void TrayHostWatch::setStatusNotifierHost(bool host) {
    if (!host) {
        ++generation_;  // an answer still coming is about the watcher that went
    }
    if (host == sniHost_) {
        return;
    }
    sniHost_ = host;
    emit changed();
}

void TrayHostWatch::checkXEmbedTray() {
    if (!xcb_) {
        return;
    }
    // This also selects destroy events on a new owner, so each recheck arms the watch for the next
    // change.
    const std::uint32_t owner = xcb_->owner();
    // Window ids are compared, not mere presence, so one tray replaced by another counts as a
    // change.
    if (owner == xembedOwner_) {
        return;
    }
    const bool had = xembedOwner_ != 0;
    xembedOwner_ = owner;
    if (had != (owner != 0) || owner != 0) {
        emit changed();
    }
}

}  // namespace roduvera

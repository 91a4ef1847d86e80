/*
 * Publishes a tray item and its menu on D-Bus and answers the tray host's queries. The
 * StatusNotifierItem object holds the state, while an adaptor parented to it exposes that state as
 * properties and turns the object's change signals into bus signals. Those signals carry no data:
 * a host reads the properties again, and icon pixels are converted only on such a read. The
 * constructor exports everything, and registerWithWatcher() must follow before a host is told of
 * the item. Without a bus connection the setters still store their values, but nothing is
 * published.
 */
#include "StatusNotifierItem.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QImage>
#include <QtEndian>
#include <utility>

namespace roduvera {

namespace {

// The watcher is given only a service name, so hosts look for the item at this conventional path.
// kMenuPath is used twice, for exporting the menu and in the Menu property, and both uses must
// agree.
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// The sizes panels draw tray icons at. Nothing larger: a host that scales the largest picture
// down to its size would blur the band around the laptop into the panel.
constexpr int kPixmapSizes[] = {16, 22, 24};

// QtDBus can marshal the structured properties only once their types are registered, so this runs
// before the object is exported. The function-local static makes repeated calls register once.
void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)registered;
}

}  // namespace

// The order of the fields is the wire format (iiay); it has to match the reading operator below
// and the adaptor's introspection text.
QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& pixmap) {
    arg.beginStructure();
    arg << pixmap.width << pixmap.height << pixmap.bytes;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& pixmap) {
    arg.beginStructure();
    arg >> pixmap.width >> pixmap.height >> pixmap.bytes;
    arg.endStructure();
    return arg;
}

// Written as (sa(iiay)ss). The nested pictures go through the SniPixmap operator, so that type
// must be registered as well.
QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& tip) {
    arg.beginStructure();
    arg << tip.iconName << tip.pixmaps << tip.title << tip.description;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& tip) {
    arg.beginStructure();
    arg >> tip.iconName >> tip.pixmaps >> tip.title >> tip.description;
    arg.endStructure();
    return arg;
}

// Gives one entry per size in kPixmapSizes, or an empty list for a null icon.
SniPixmaps sniPixmaps(const QIcon& icon) {
    SniPixmaps out;
    if (icon.isNull()) {
        return out;
    }
    for (int size : kPixmapSizes) {
        // The icon may hand back a picture of another size than asked for, hence the scaling. The
        // aspect ratio is kept, so a picture that is not square ends up smaller than size on one
        // side, and the code below uses the image's own width and height.
        const QImage image = icon.pixmap(size, size)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32)
                                 .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        SniPixmap pixmap{image.width(), image.height(), {}};
        // Four bytes a pixel: a 22 x 22 picture takes 1936.
        pixmap.bytes.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* out32 = reinterpret_cast<uchar*>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                // A pixel is one 32-bit number with alpha in its top byte. Writing it big-endian
                // puts the bytes in the order alpha, red, green, blue on any machine: 0x80FF0000
                // is sent as 80 FF 00 00.
                qToBigEndian<quint32>(line[x], out32);
                out32 += 4;
            }
        }
        out.push_back(std::move(pixmap));
    }
    return out;
}

// org.kde.StatusNotifierItem on the bus, answering from the item.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"org.kde.StatusNotifierItem\">\n"
                "    <property name=\"Category\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Id\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Title\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"WindowId\" type=\"i\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>\n"
                "    <property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>\n"
                "    <property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>\n"
                "    <property name=\"Menu\" type=\"o\" access=\"read\"/>\n"
                "    <method name=\"ContextMenu\">\n"
                "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Activate\">\n"
                "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"SecondaryActivate\">\n"
                "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"Scroll\">\n"
                "      <arg name=\"delta\" type=\"i\" direction=\"in\"/>\n"
                "      <arg name=\"orientation\" type=\"s\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <signal name=\"NewTitle\"/>\n"
                "    <signal name=\"NewIcon\"/>\n"
                "    <signal name=\"NewAttentionIcon\"/>\n"
                "    <signal name=\"NewOverlayIcon\"/>\n"
                "    <signal name=\"NewToolTip\"/>\n"
                "    <signal name=\"NewStatus\">\n"
                "      <arg name=\"status\" type=\"s\"/>\n"
                "    </signal>\n"
                "  </interface>\n")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(roduvera::SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(roduvera::SniPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(roduvera::SniPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(roduvera::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

  public:
    // Parented to the item, which therefore owns it and lets ExportAdaptors find it. The
    // properties declared above and the introspection text describe the same interface, so a
    // change to one needs the same change in the other.
    explicit StatusNotifierItemAdaptor(StatusNotifierItem& item)
        : QDBusAbstractAdaptor(&item), item_(item) {
        // Relays the item's change signals; QtDBus sends an exported adaptor's signals out on the
        // bus.
        connect(&item_, &StatusNotifierItem::iconChanged, this,
                &StatusNotifierItemAdaptor::NewIcon);
        connect(&item_, &StatusNotifierItem::toolTipChanged, this,
                &StatusNotifierItemAdaptor::NewToolTip);
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QCoreApplication::applicationName(); }
    QString title() const { return QCoreApplication::applicationName(); }
    QString status() const { return QStringLiteral("Active"); }
    // Zero stands for no window.
    int windowId() const { return 0; }
    QString iconThemePath() const { return item_.iconThemePath(); }
    QString iconName() const { return item_.iconName(); }
    // The first read after an icon change does the conversion; later reads get the cached list.
    SniPixmaps iconPixmap() const { return item_.iconPixmaps(); }
    // Shared by the overlay and attention properties, which the interface declares but this item
    // leaves empty.
    QString none() const { return {}; }
    SniPixmaps noPixmaps() const { return {}; }
    // The text goes in the title field; icon name, pictures and description stay empty.
    SniToolTip toolTip() const { return {{}, {}, item_.toolTip(), {}}; }
    // Every click shows the menu: keep-awake is turned on and off from it.
    bool itemIsMenu() const { return true; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

  public slots:
    // The position comes from the host and is passed on unchanged; whoever listens to
    // menuRequested shows the menu.
    void ContextMenu(int x, int y) { emit item_.menuRequested(QPoint(x, y)); }
    // A host that does not honour ItemIsMenu activates the item on a click: the same menu.
    void Activate(int x, int y) { emit item_.menuRequested(QPoint(x, y)); }
    // These two are accepted and do nothing, so a middle click or a scroll gets an ordinary reply
    // instead of an unknown-method error.
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString&) {}

  signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

  private:
    StatusNotifierItem& item_;
};

// The process id keeps the name distinct between running copies: process 4321 gets
// org.kde.StatusNotifierItem-4321-1.
StatusNotifierItem::StatusNotifierItem(QMenu& menu, QDBusConnection bus, QString iconThemePath)
    : bus_(std::move(bus)),
      serviceName_(QStringLiteral("org.kde.StatusNotifierItem-%1-1")
                       .arg(QCoreApplication::applicationPid())),
      iconThemePath_(std::move(iconThemePath)) {
    registerTypes();
    // exported_ stays false and no menu exporter is made, which turns registerWithWatcher() into a
    // no-op.
    if (!bus_.isConnected()) {
        return;
    }
    // No pointer is kept, because the parent deletes it. It has to exist before registerObject,
    // which exports the adaptors.
    new StatusNotifierItemAdaptor(*this);
    menuExporter_ = std::make_unique<DBusMenuExporter>(menu, bus_, kMenuPath);
    // The && chain stops at the first failure, and the service name comes last: once the name
    // appears on the bus, the item and its menu already answer under it.
    exported_ = bus_.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors) &&
                menuExporter_->exported() && bus_.registerService(serviceName_);
}

StatusNotifierItem::~StatusNotifierItem() {
    if (exported_) {
        // The reverse of the constructor: the name goes first, so it never points at a missing
        // item. The menu exporter is destroyed after this body, as a member.
        bus_.unregisterService(serviceName_);
        bus_.unregisterObject(kItemPath);
    }
}

// Unlike setToolTip, this signals a change on every call, since QIcon has no equality comparison.
void StatusNotifierItem::setIcon(const QIcon& pictures, const QString& iconName) {
    pictures_ = pictures;
    // Drops the converted pictures of the old icon. The signal comes last, so a listener that
    // reads back at once gets the new icon and name.
    pixmaps_.reset();
    iconName_ = iconName;
    emit iconChanged();
}

SniPixmaps StatusNotifierItem::iconPixmaps() const {
    // An unset optional means "not converted yet". A null icon is stored as an empty list, so it
    // is not converted again on each read.
    if (!pixmaps_) {
        pixmaps_ = sniPixmaps(pictures_);
    }
    return *pixmaps_;
}

void StatusNotifierItem::setToolTip(const QString& text) {
    // An unchanged text causes no bus traffic.
    if (text == toolTip_) {
        return;
    }
    toolTip_ = text;
    emit toolTipChanged();
}

void StatusNotifierItem::registerWithWatcher() {
    if (!exported_) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcher, kWatcherPath, kWatcher, QStringLiteral("RegisterStatusNotifierItem"));
    // Only the service name is passed; send() queues the call and does not wait for the watcher.
    call << serviceName_;
    // The answer tells nothing the host's watch does not: a watcher that refuses has no host.
    bus_.send(call);
}

}  // namespace roduvera

#include "StatusNotifierItem.moc"

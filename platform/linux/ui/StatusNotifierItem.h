#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <memory>
#include <optional>

#include "DBusMenuExporter.h"

namespace roduvera {

// An icon picture as StatusNotifierItem sends it: (iiay), ARGB32 in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;

// The item's tooltip: (sa(iiay)ss), an icon name, icon pictures, a title and a description.
struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString description;
};

QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& tip);

// The pictures of icon at the sizes panels ask for, in the item's pixel format.
SniPixmaps sniPixmaps(const QIcon& icon);

// The application's tray item as a StatusNotifierItem (org.kde.StatusNotifierItem on the session
// bus, with its menu exported over com.canonical.dbusmenu): the desktop's tray host draws the
// icon and shows the menu itself on a click, since the item says it is a menu. The item is
// exported from construction; registerWithWatcher() tells the host about it, and has to be called
// again whenever a new watcher takes over.
class StatusNotifierItem final : public QObject {
    Q_OBJECT

  public:
    // iconThemePath is the folder of icon themes that holds the item's named icons.
    StatusNotifierItem(QMenu& menu, QDBusConnection bus, QString iconThemePath);
    ~StatusNotifierItem() override;

    // Whether the item and its menu are on the bus under the item's own name.
    bool exported() const { return exported_; }

    // pictures is what hosts draw that take pictures; iconName, when set, names the icon in the
    // theme, for hosts that draw (and recolour) the theme's icon.
    void setIcon(const QIcon& pictures, const QString& iconName);
    void setToolTip(const QString& text);
    void registerWithWatcher();

    // What the adaptor reports.
    QString iconName() const { return iconName_; }
    SniPixmaps iconPixmaps() const;
    QString iconThemePath() const { return iconThemePath_; }
    QString toolTip() const { return toolTip_; }

  signals:
    // The host asked the item to show its menu itself (a host that cannot show the exported
    // menu, or a click that the host left to the item), at a point of the screen.
    void menuRequested(QPoint at);
    void iconChanged();
    void toolTipChanged();

  private:
    QDBusConnection bus_;
    QString serviceName_;
    QString iconThemePath_;
    bool exported_ = false;
    std::unique_ptr<DBusMenuExporter> menuExporter_;
    QString iconName_;
    QIcon pictures_;
    // The pictures as hosts take them, made when one first asks after a change rather than
    // while keep-awake is turning on or off.
    mutable std::optional<SniPixmaps> pixmaps_;
    QString toolTip_;
};

}  // namespace roduvera

Q_DECLARE_METATYPE(roduvera::SniPixmap)
Q_DECLARE_METATYPE(roduvera::SniToolTip)

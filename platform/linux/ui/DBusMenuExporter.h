#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QHash>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace roduvera {

// One entry of the menu's layout as com.canonical.dbusmenu sends it: (ia{sv}av), its children
// each in a variant.
struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};

// An item's properties in a property update: (ia{sv}).
struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayout& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayout& item);
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemProperties& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemProperties& item);

// A QMenu's actions as com.canonical.dbusmenu, the interface status-notifier hosts read a
// tray item's menu from and show it themselves: labels, check marks, enabled and visible flags,
// shortcuts and separators, kept up to date as the actions change. The host's opening of the
// menu is the QMenu's aboutToShow; its click on an item triggers the action.
class DBusMenuExporter final : public QObject {
    Q_OBJECT

  public:
    // Exports menu at path on connection; the menu outlives the exporter.
    DBusMenuExporter(QMenu& menu, QDBusConnection connection, const QString& path);
    ~DBusMenuExporter() override;

    bool exported() const { return exported_; }

    // The menu's entries, for the bus and for tests.
    DBusMenuLayout layout(int parentId, int depth, const QStringList& names) const;
    QVariantMap properties(int id, const QStringList& names = {}) const;
    // Runs the host's event on the item: "clicked" triggers it, "opened" on the root opens the
    // menu. False for an item that does not exist.
    bool event(int id, const QString& eventId);
    // The host is about to show the menu (id 0) or one of its items' submenus.
    void aboutToShow(int id);
    uint revision() const { return revision_; }

  signals:
    // The layout or an item's properties changed: hosts fetch the layout again.
    void layoutUpdated(uint revision, int parent);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    int idOf(QAction* action);
    QAction* actionOf(int id) const;
    void changed();

    QMenu& menu_;
    QDBusConnection connection_;
    QString path_;
    bool exported_ = false;
    QHash<QAction*, int> ids_;
    int nextId_ = 1;
    uint revision_ = 1;
    bool updateQueued_ = false;
};

}  // namespace roduvera

Q_DECLARE_METATYPE(roduvera::DBusMenuLayout)
Q_DECLARE_METATYPE(roduvera::DBusMenuItemProperties)

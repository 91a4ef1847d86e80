/*
 * Puts a QMenu on the bus as com.canonical.dbusmenu, so that a host can draw it and send clicks
 * back. DBusMenuAdaptor takes the calls and hands them to DBusMenuExporter, which reads the menu's
 * actions at that moment and keeps their ids and a revision number. An event filter on the menu
 * turns changes into a queued LayoutUpdated, after which the host can fetch the layout again. A
 * click comes back as an id and triggers its action. The argument types have to be registered
 * before the object is exported.
 */
#include "DBusMenuExporter.h"

#include <QAction>
#include <QActionEvent>
#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>
#include <QKeySequence>
#include <QMetaObject>

namespace roduvera {

namespace {

// A host's event on an item, as EventGroup sends it: (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

}  // namespace

}  // namespace roduvera

// Has to stand at global scope and ahead of the type's first use with Qt's meta-type system, hence
// the namespace closed and reopened around it.
Q_DECLARE_METATYPE(roduvera::DBusMenuEvent)

namespace roduvera {

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayout& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    // The element type is named because an empty array has no element to show it. Children travel
    // as variants since a D-Bus signature cannot contain itself: each v in (ia{sv}av) holds
    // another such structure.
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayout& child : item.children) {
        arg << QDBusVariant(QVariant::fromValue(child));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayout& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    // An item used before must not keep its old children. Each variant holds a structure still to
    // be read, so qdbus_cast comes back to this operator for the child.
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        item.children.push_back(qdbus_cast<DBusMenuLayout>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

// The order of the fields is the wire format: this operator, its counterpart below and the
// (ia{sv}) in the introspection text have to agree.
QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemProperties& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemProperties& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& event) {
    arg.beginStructure();
    arg << event.id << event.eventId << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& event) {
    arg.beginStructure();
    arg >> event.id >> event.eventId >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

// Qt cannot marshal these types before they are registered, and a list is a type of its own beside
// its element. The list of string lists is needed for the shortcut property, which travels inside
// a variant. The static makes this run once, however many exporters there are.
void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        qDBusRegisterMetaType<QList<QStringList>>();
        return true;
    }();
    (void)registered;
}

// A menu label in dbusmenu's form: no Qt mnemonics ('&'), '_' doubled (a single one marks the
// mnemonic there).
QString label(const QString& text) {
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "&Save" becomes "Save" and "A && B_1" becomes "A & B__1". A lone '&' at the very end is
        // kept.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;  // "&&" is one '&', "&x" is x
        }
        plain += text[i];
    }
    return plain.replace(QLatin1Char('_'), QStringLiteral("__"));
}

// A shortcut as dbusmenu's list of key combinations, each a list of modifiers and the key.
QList<QStringList> shortcut(const QKeySequence& keys) {
    QList<QStringList> out;
    // Ctrl+Shift+Q gives one list, [Control, Shift, Q]; the sequence Ctrl+K, Ctrl+C gives two,
    // [Control, K] and [Control, C].
    for (int i = 0; i < keys.count(); ++i) {
        const QKeyCombination combination = keys[i];
        QStringList parts;
        const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
        if (mods & Qt::ControlModifier) {
            parts << QStringLiteral("Control");
        }
        if (mods & Qt::AltModifier) {
            parts << QStringLiteral("Alt");
        }
        if (mods & Qt::ShiftModifier) {
            parts << QStringLiteral("Shift");
        }
        if (mods & Qt::MetaModifier) {
            parts << QStringLiteral("Super");
        }
        // Made from the key alone, as the modifiers are already in the list; PortableText does not
        // vary with the user's language.
        parts << QKeySequence(combination.key()).toString(QKeySequence::PortableText);
        out << parts;
    }
    return out;
}

QVariantMap filtered(QVariantMap all, const QStringList& names) {
    // No names means all properties. A name the item lacks is left out of the answer.
    if (names.isEmpty()) {
        return all;
    }
    QVariantMap out;
    for (const QString& name : names) {
        if (all.contains(name)) {
            out.insert(name, all.value(name));
        }
    }
    return out;
}

}  // namespace

// com.canonical.dbusmenu on the bus, answering from the exporter.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"com.canonical.dbusmenu\">\n"
                "    <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
                "    <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
                "    <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
                "    <method name=\"GetLayout\">\n"
                "      <arg type=\"i\" name=\"parentId\" direction=\"in\"/>\n"
                "      <arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>\n"
                "      <arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>\n"
                "      <arg type=\"u\" name=\"revision\" direction=\"out\"/>\n"
                "      <arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"GetGroupProperties\">\n"
                "      <arg type=\"ai\" name=\"ids\" direction=\"in\"/>\n"
                "      <arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>\n"
                "      <arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"GetProperty\">\n"
                "      <arg type=\"i\" name=\"id\" direction=\"in\"/>\n"
                "      <arg type=\"s\" name=\"name\" direction=\"in\"/>\n"
                "      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"Event\">\n"
                "      <arg type=\"i\" name=\"id\" direction=\"in\"/>\n"
                "      <arg type=\"s\" name=\"eventId\" direction=\"in\"/>\n"
                "      <arg type=\"v\" name=\"data\" direction=\"in\"/>\n"
                "      <arg type=\"u\" name=\"timestamp\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"EventGroup\">\n"
                "      <arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>\n"
                "      <arg type=\"ai\" name=\"idErrors\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"AboutToShow\">\n"
                "      <arg type=\"i\" name=\"id\" direction=\"in\"/>\n"
                "      <arg type=\"b\" name=\"needUpdate\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"AboutToShowGroup\">\n"
                "      <arg type=\"ai\" name=\"ids\" direction=\"in\"/>\n"
                "      <arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>\n"
                "      <arg type=\"ai\" name=\"idErrors\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <signal name=\"ItemsPropertiesUpdated\">\n"
                "      <arg type=\"a(ia{sv})\" name=\"updatedProps\" direction=\"out\"/>\n"
                "      <arg type=\"a(ias)\" name=\"removedProps\" direction=\"out\"/>\n"
                "    </signal>\n"
                "    <signal name=\"LayoutUpdated\">\n"
                "      <arg type=\"u\" name=\"revision\" direction=\"out\"/>\n"
                "      <arg type=\"i\" name=\"parent\" direction=\"out\"/>\n"
                "    </signal>\n"
                "    <signal name=\"ItemActivationRequested\">\n"
                "      <arg type=\"i\" name=\"id\" direction=\"out\"/>\n"
                "      <arg type=\"u\" name=\"timestamp\" direction=\"out\"/>\n"
                "    </signal>\n"
                "  </interface>\n")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

  public:
    // The exporter is both parent and source: it owns this adaptor, and its layoutUpdated is
    // passed on as LayoutUpdated, which Qt sends on the bus.
    DBusMenuAdaptor(QObject* parent, DBusMenuExporter& exporter)
        : QDBusAbstractAdaptor(parent), exporter_(exporter) {
        connect(&exporter_, &DBusMenuExporter::layoutUpdated, this,
                &DBusMenuAdaptor::LayoutUpdated);
    }

    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

  public slots:
    // The slots' names are the D-Bus method names; the return value is the first out argument, a
    // non-const reference the next. Types carry their namespace because moc records them as
    // spelled and Qt looks them up by that name.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   roduvera::DBusMenuLayout& layout) {
        // The layout is read live, so it can already hold a change whose LayoutUpdated is still
        // queued; the revision rises with that signal.
        layout = exporter_.layout(parentId, recursionDepth, propertyNames);
        return exporter_.revision();
    }
    QList<roduvera::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                               const QStringList& names) {
        QList<DBusMenuItemProperties> out;
        for (int id : ids) {
            const QVariantMap props = exporter_.properties(id, names);
            // An unknown id, or an item with none of the wanted properties, is left out. The root
            // stays even when its properties are filtered away.
            if (!props.isEmpty() || id == 0) {
                out.push_back({id, props});
            }
        }
        return out;
    }
    QDBusVariant GetProperty(int id, const QString& name) {
        return QDBusVariant(exporter_.properties(id, {name}).value(name));
    }
    // There is no result to return, so an unknown id passes silently here, while EventGroup lists
    // it.
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        exporter_.event(id, eventId);
    }
    QList<int> EventGroup(const QList<roduvera::DBusMenuEvent>& events) {
        QList<int> errors;
        for (const DBusMenuEvent& e : events) {
            if (!exporter_.event(e.id, e.eventId)) {
                errors << e.id;
            }
        }
        return errors;
    }
    // The answer is false even if the menu's handlers change items now: those changes are
    // announced by LayoutUpdated.
    bool AboutToShow(int id) {
        exporter_.aboutToShow(id);
        return false;
    }
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        for (int id : ids) {
            exporter_.aboutToShow(id);
        }
        idErrors.clear();
        return {};
    }

  signals:
    void LayoutUpdated(uint revision, int parent);

  private:
    DBusMenuExporter& exporter_;
};

DBusMenuExporter::DBusMenuExporter(QMenu& menu, QDBusConnection connection, const QString& path)
    : menu_(menu), connection_(std::move(connection)), path_(path) {
    // The types come first, then the adaptor, then the object, because ExportAdaptors exports the
    // adaptors attached to it. If registering fails, exported_ is false and the menu is watched
    // without being on the bus.
    registerTypes();
    new DBusMenuAdaptor(this, *this);
    exported_ = connection_.registerObject(path_, this, QDBusConnection::ExportAdaptors);
    menu_.installEventFilter(this);
}

DBusMenuExporter::~DBusMenuExporter() {
    // The menu is used here once more, so it has to outlive the exporter. A path that was not
    // obtained is not unregistered, as another object may hold it.
    menu_.removeEventFilter(this);
    if (exported_) {
        connection_.unregisterObject(path_);
    }
}

int DBusMenuExporter::idOf(QAction* action) {
    auto it = ids_.find(action);
    // An action gets its id the first time it is seen and keeps it when it leaves the menu and
    // returns. 0 means the root, so nextId_ must not hand it out.
    if (it == ids_.end()) {
        it = ids_.insert(action, nextId_++);
    }
    return it.value();
}

QAction* DBusMenuExporter::actionOf(int id) const {
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        // ids_ also holds actions that have left the menu and may be deleted, so the pointer is
        // looked for among the menu's present actions before it is used.
        if (it.value() == id && menu_.actions().contains(it.key())) {
            return it.key();
        }
    }
    return nullptr;
}

QVariantMap DBusMenuExporter::properties(int id, const QStringList& names) const {
    QVariantMap all;
    if (id == 0) {
        all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        return filtered(all, names);
    }
    QAction* action = actionOf(id);
    if (action == nullptr) {
        return {};
    }
    // A separator gets no label, toggle or shortcut, but enabled and visible follow for it too.
    // For other items, toggle and shortcut are left out where they do not apply.
    if (action->isSeparator()) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        all.insert(QStringLiteral("label"), label(action->text()));
        if (action->isCheckable()) {
            all.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
            all.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
        if (!action->shortcut().isEmpty()) {
            all.insert(QStringLiteral("shortcut"),
                       QVariant::fromValue(shortcut(action->shortcut())));
        }
    }
    all.insert(QStringLiteral("enabled"), action->isEnabled());
    all.insert(QStringLiteral("visible"), action->isVisible());
    return filtered(all, names);
}

// Depth matters just at 0, which asks for the item alone; -1 and 1 give the same, as there is one
// level of children. An unknown id comes back with empty properties.
DBusMenuLayout DBusMenuExporter::layout(int parentId, int depth, const QStringList& names) const {
    DBusMenuLayout out;
    out.id = parentId;
    out.properties = properties(parentId, names);
    // The menu is flat: only the root has children.
    if (parentId == 0 && depth != 0) {
        // Actions added before the event filter was installed may have no id yet, so listing them
        // can assign one, hence the cast. That must happen before properties, which finds the
        // action through ids_.
        auto* self = const_cast<DBusMenuExporter*>(this);
        for (QAction* action : menu_.actions()) {
            const int id = self->idOf(action);
            out.children.push_back({id, properties(id, names), {}});
        }
    }
    return out;
}

// Returns whether the id is known, not whether something happened: a click on a disabled item
// gives true as well.
bool DBusMenuExporter::event(int id, const QString& eventId) {
    if (id == 0) {
        if (eventId == QLatin1String("opened")) {
            aboutToShow(0);
        }
        return true;
    }
    QAction* action = actionOf(id);
    if (action == nullptr) {
        return false;
    }
    // The host may be showing an older layout, so the state is checked at the time of the click.
    if (eventId == QLatin1String("clicked") && action->isEnabled() && action->isVisible() &&
        !action->isSeparator()) {
        action->trigger();
    }
    return true;
}

// Emitted on the menu's behalf, since the host draws it and QMenu is not shown. Handlers can then
// update the items, and eventFilter sees those changes. Other ids have no submenu to prepare.
void DBusMenuExporter::aboutToShow(int id) {
    if (id == 0) {
        emit menu_.aboutToShow();
    }
}

bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* e) {
    if (watched == &menu_) {
        switch (e->type()) {
            case QEvent::ActionAdded:
                // Adding gives the id at once; removing leaves it in ids_, where actionOf passes
                // over it.
                idOf(static_cast<QActionEvent*>(e)->action());
                changed();
                break;
            case QEvent::ActionChanged:
            case QEvent::ActionRemoved:
                changed();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, e);
}

// Changes come in bursts (a refresh sets several items): the host hears of them once.
void DBusMenuExporter::changed() {
    // Three items set in a row queue one call: the first sets the flag, the other two return here.
    if (updateQueued_) {
        return;
    }
    updateQueued_ = true;
    // Queued, so it runs after the code now changing the menu is done; it is dropped if the
    // exporter goes first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so that a change made by a receiver queues a new update.
            // The revision rises first, so GetLayout returns the number sent here; parent 0 names
            // the whole menu.
            updateQueued_ = false;
            emit layoutUpdated(++revision_, 0);
        },
        Qt::QueuedConnection);
}

}  // namespace roduvera

#include "DBusMenuExporter.moc"

/*
 * Keeps one menu and one icon in whichever place the desktop offers: the status-notifier host, an
 * XEmbed tray icon or a small window. The first icon and changes of tray host lead to place(),
 * which picks a host or starts the grace timer; showIn() then makes the switch, creating the tray
 * icon and the window when first needed. shown_ holds the current place, while look_ and toolTip_
 * keep what a surface made later must be given. No place is chosen before the first setIcon().
 */
#include "QtStatusItem.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <utility>

#include "MenuPlacement.h"
#include "StatusIcons.h"

namespace roduvera {

namespace {

// A parentless menu on Wayland is a window of its own, not a popup beside the icon: there only
// the panel shows the menu.
bool canPopUpMenus() {
    // A prefix test, so "wayland-egl" counts as Wayland too, while "xcb" does not.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

// Remembers where the menu was opened from, so that a click on the icon while the menu is open
// only closes it: the toolkit would otherwise hand the click on to the icon, which opens the
// menu again.
class QtStatusItem::MenuAnchor final : public QObject {
  public:
    explicit MenuAnchor(QMenu& menu) : menu_(menu) { menu_.installEventFilter(this); }
    ~MenuAnchor() override { menu_.removeEventFilter(this); }

    void set(const QRect& anchor) { anchor_ = anchor; }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != &menu_) {
            return false;
        }
        if (e->type() == QEvent::Show) {
            // Cleared at each show, so a press that closed the menu last time has no effect on
            // this one.
            menu_.setAttribute(Qt::WA_NoMouseReplay, false);
        } else if (e->type() == QEvent::MouseButtonPress) {
            const auto* press = static_cast<QMouseEvent*>(e);
            // position() is relative to the menu, while the anchor is in screen coordinates, hence
            // the two forms of the same point.
            if (!menu_.rect().contains(press->position().toPoint()) &&
                anchor_.contains(press->globalPosition().toPoint())) {
                menu_.setAttribute(Qt::WA_NoMouseReplay, true);
            }
        }
        // The event is only watched: the menu must still get the press, which closes it.
        return false;
    }

  private:
    QMenu& menu_;
    QRect anchor_;
};

QtStatusItem::QtStatusItem(Log& log, QDBusConnection bus, QString iconThemePath,
                           std::chrono::milliseconds grace)
    : log_(log), context_(std::make_unique<QObject>()) {
    sni_ = std::make_unique<StatusNotifierItem>(*menu_.menu(), bus, std::move(iconThemePath));
    anchor_ = std::make_unique<MenuAnchor>(*menu_.menu());
    QObject::connect(sni_.get(), &StatusNotifierItem::menuRequested, context_.get(),
                     [this](QPoint at) {
                         if (shown_ == Shown::StatusNotifier && canPopUpMenus()) {
                             popUpMenu(anchorAround(at));
                         }
                     });
    grace_ = new QTimer(context_.get());
    grace_->setSingleShot(true);
    grace_->setInterval(grace);
    QObject::connect(grace_, &QTimer::timeout, context_.get(), [this] {
        if (hosts_->statusNotifierHost() || hosts_->xembedTray()) {
            place();
        } else {
            showIn(Shown::Window);
        }
    });

    hosts_ = std::make_unique<TrayHostWatch>(bus);
    QObject::connect(hosts_.get(), &TrayHostWatch::changed, context_.get(), [this] { place(); });
    QObject::connect(hosts_.get(), &TrayHostWatch::watcherAppeared, context_.get(), [this] {
        // A watcher that has just started knows no items, and showIn() would not register again
        // while the place stays the same.
        if (shown_ == Shown::StatusNotifier) {
            sni_->registerWithWatcher();
        }
    });
}

QtStatusItem::~QtStatusItem() {
    // The host watch goes first, so no host change can reach place() during the teardown. Deleting
    // context_ then cuts the remaining connections and deletes the timer while the surfaces still
    // exist.
    hosts_.reset();
    context_.reset();
}

void QtStatusItem::setIcon(StatusIcon look) {
    look_ = look;
    drawIcon();
    if (!iconSet_) {
        iconSet_ = true;
        place();
    }
}

void QtStatusItem::setToolTip(const std::string& text) {
    toolTip_ = QString::fromStdString(text);
    sni_->setToolTip(toolTip_);
    if (tray_) {
        tray_->setToolTip(toolTip_);
    }
}

// Where the item shows now: with the host that is there, or in its window once none has come
// for the grace period.
void QtStatusItem::place() {
    if (!iconSet_) {
        return;
    }
    // A host is no use unless the item is exported on the bus; otherwise the XEmbed tray is tried
    // even with a host there.
    if (hosts_->statusNotifierHost() && sni_->exported()) {
        showIn(Shown::StatusNotifier);
    } else if (hosts_->xembedTray()) {
        showIn(Shown::XEmbed);
    } else if (shown_ != Shown::Window && !grace_->isActive()) {
        // A running wait is not restarted: with a grace of 2000 ms, host changes at 0 and 1500 ms
        // still end the wait at 2000. Until then shown_ keeps the old place.
        grace_->start();
    }
}

void QtStatusItem::showIn(Shown where) {
    // Stopped before the early return: a host that is back within the grace period leaves shown_
    // unchanged, yet the window must no longer open.
    grace_->stop();
    if (where == shown_) {
        return;
    }
    const Shown before = shown_;
    shown_ = where;
    if (where == Shown::StatusNotifier) {
        sni_->registerWithWatcher();
    }
    if (where == Shown::XEmbed && !tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, context_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // A click soon after the one that opened the menu (closed meanwhile
                             // from the keyboard) comes as a double click: it opens the menu too.
                             if (reason == QSystemTrayIcon::Trigger ||
                                 reason == QSystemTrayIcon::DoubleClick ||
                                 reason == QSystemTrayIcon::Context) {
                                 popUpMenu(tray_->geometry());
                             }
                         });
    }
    if (where == Shown::Window && !fallback_) {
        fallback_ = std::make_unique<TrayFallbackWindow>(*menu_.menu());
    }
    // A surface created just above has no icon yet, so it gets one before it is made visible.
    drawIcon();
    if (tray_) {
        tray_->setToolTip(toolTip_);
        tray_->setVisible(where == Shown::XEmbed);
    }
    if (fallback_) {
        fallback_->setVisible(where == Shown::Window);
    }
    // Only moves into or out of the window are logged, not a first placement in a tray.
    if (where == Shown::Window) {
        log_.line(
            "[roduvera] no system tray is available — showing roduvera’s menu in a small window "
            "instead");
    } else if (before == Shown::Window) {
        log_.line("[roduvera] a system tray is available again — roduvera’s icon is back in it");
    }
}

const QIcon& QtStatusItem::pictures(StatusIcon look) {
    auto it = pictures_.find(look);
    if (it == pictures_.end()) {
        it = pictures_.emplace(look, StatusIcons::laptop(look)).first;
    }
    // The reference stays good as other looks are added, since std::map does not move its entries.
    return it->second;
}

void QtStatusItem::drawIcon() {
    const QIcon& icon = pictures(look_);
    sni_->setIcon(icon, icon.name());
    if (tray_) {
        tray_->setIcon(icon);
    }
    if (fallback_) {
        fallback_->setIcon(icon);
    }
}

void QtStatusItem::popUpMenu(const QRect& anchor) {
    QMenu* menu = menu_.menu();
    if (menu->isVisible()) {
        return;
    }
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    // Set before the menu opens, as the event filter compares presses with it from then on.
    anchor_->set(anchor);
    menu->popup(
        menuPosition(anchor, menu->sizeHint(), screen->geometry(), screen->availableGeometry()));
}

}  // namespace roduvera

/*
 * Shows the application's status icon and menu through Qt, in the system tray if one is available
 * when the status item is constructed and otherwise in a small window. QtStatusMenu owns the QMenu
 * and the items wrapping its actions; tray and window both work on those same actions, so a later
 * change to an item reaches either. The window builds its rows from the actions present when
 * setMenu() is called, so the menu has to be filled before that. Commands run from the event loop,
 * not from inside the click.
 */
#include "TrayStatusBar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QToolButton>
#include <QVBoxLayout>

#include "StatusIcons.h"

namespace roduvera {

namespace {

// Marks the actions that only show text (the status line), for the fallback window.
constexpr const char* kInformational = "roduveraInformational";

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QColor templateColour() {
    return QApplication::palette().color(QPalette::WindowText);
}

}  // namespace

// Calls back when the application's palette has changed.
class PaletteWatch final : public QObject {
  public:
    explicit PaletteWatch(std::function<void()> onChange) : onChange_(std::move(onChange)) {
        // A filter on the application object sees the events of other objects too, hence the check
        // of watched below.
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
            onChange_();
        }
        return false;
    }

  private:
    std::function<void()> onChange_;
};

// MARK: QtMenuItem

QtMenuItem::QtMenuItem(QAction* action, std::function<void()> onChosen) : action_(action) {
    // Without a callback the item is plain text. The mark has to be set before the fallback window
    // builds its rows, because it is read only then.
    if (!onChosen) {
        action_->setProperty(kInformational, true);
        return;
    }
    // The lambda uses this, but the connection lives as long as the action, which is why the
    // destructor disconnects. The queued call carries its own copy of onChosen and depends on the
    // action instead of the item.
    QObject::connect(action_, &QAction::triggered, action_, [this, onChosen] {
        // A checkable action flips its own mark; only the application sets it.
        action_->setChecked(checked_);
        // Run the command from the event loop, after the menu has gone away: it may open a
        // modal alert.
        QMetaObject::invokeMethod(action_, onChosen, Qt::QueuedConnection);
    });
}

QtMenuItem::~QtMenuItem() {
    // The action must still exist here. The null receiver drops every connection to its triggered
    // signal.
    QObject::disconnect(action_, &QAction::triggered, nullptr, nullptr);
}

void QtMenuItem::setTitle(const std::string& title) {
    action_->setText(qs(title));
}

void QtMenuItem::setChecked(bool checked) {
    // Remembered because the click handler restores the mark from it. The action becomes checkable
    // only on the first call, so items never given a mark stay plain.
    checked_ = checked;
    action_->setCheckable(true);
    action_->setChecked(checked);
}

void QtMenuItem::setEnabled(bool enabled) {
    action_->setEnabled(enabled);
}

void QtMenuItem::setHidden(bool hidden) {
    action_->setVisible(!hidden);
}

// MARK: QtStatusMenu

QtStatusMenu::QtStatusMenu() : menu_(std::make_unique<QMenu>()) {
    // The fallback window emits this signal too when it is activated, so one handler serves both.
    // It is looked up at each emission and can be set or replaced later.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] {
        if (onWillOpen_) {
            onWillOpen_();
        }
    });
}

QtStatusMenu::~QtStatusMenu() {
    // Items go first: each one's destructor disconnects from an action that the menu owns.
    items_.clear();
    menu_.reset();
}

MenuItem* QtStatusMenu::addItem(const std::string& title, const std::string& keyEquivalent,
                                std::function<void()> action) {
    // Item texts are shown as they are: no mnemonics.
    QString text = qs(title);
    // "Save & quit" becomes "Save && quit", which a Qt menu shows with a single ampersand.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* qaction = menu_->addAction(text);
    if (!keyEquivalent.empty()) {
        // A key equivalent of "q" gives Ctrl+Q.
        qaction->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + qs(keyEquivalent).toUpper()));
        qaction->setShortcutVisibleInContextMenu(true);
    }
    // Each item is allocated on its own, so the returned pointer survives growth of the vector and
    // stays valid until the menu is destroyed.
    items_.push_back(std::make_unique<QtMenuItem>(qaction, std::move(action)));
    return items_.back().get();
}

void QtStatusMenu::addSeparator() {
    menu_->addSeparator();
}

void QtStatusMenu::setOnWillOpen(std::function<void()> handler) {
    onWillOpen_ = std::move(handler);
}

// MARK: TrayFallbackWindow

TrayFallbackWindow::TrayFallbackWindow()
    : iconLabel_(new QLabel(this)), commands_(new QVBoxLayout) {
    setWindowTitle(QStringLiteral("roduvera"));
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    iconLabel_->setAlignment(Qt::AlignCenter);
    layout->addWidget(iconLabel_);
    layout->addLayout(commands_);
    // The window keeps to its size hint, so it grows and shrinks as rows appear or hide.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TrayFallbackWindow::setIcon(const QIcon& icon) {
    iconLabel_->setPixmap(icon.pixmap(48, 48));
    // A null icon empties the label but leaves the window's previous icon in place.
    if (!icon.isNull()) {
        setWindowIcon(icon);
    }
}

void TrayFallbackWindow::setMenu(QMenu* menu) {
    // Held in a QPointer, which turns null when the menu is destroyed; event() tests it before
    // use.
    menu_ = menu;
    for (QAction* action : menu->actions()) {
        addAction(action);
    }
}

void TrayFallbackWindow::addAction(QAction* action) {
    if (action->isSeparator()) {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        commands_->addWidget(line);
        return;
    }
    QWidget* row = nullptr;
    if (action->property(kInformational).toBool()) {
        auto* label = new QLabel(action->text(), this);
        label->setEnabled(false);
        label->setAlignment(Qt::AlignCenter);
        // A label does not follow an action by itself, so its text is copied on each change. The
        // label is the context object, which ends the connection with it.
        QObject::connect(action, &QAction::changed, label,
                         [label, action] { label->setText(action->text()); });
        row = label;
    } else {
        auto* button = new QToolButton(this);
        // The button now triggers the action when clicked and follows its text, enabled state and
        // check mark.
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row = button;
        // The shortcuts work while this window is active.
        QWidget::addAction(action);
    }
    // The row already has this window as its parent, so showing it does not open a separate
    // window. Later visibility changes come through the connection below.
    row->setVisible(action->isVisible());
    QObject::connect(action, &QAction::changed, row,
                     [row, action] { row->setVisible(action->isVisible()); });
    commands_->addWidget(row);
}

bool TrayFallbackWindow::event(QEvent* e) {
    // Coming to the front is this window's "opening the menu".
    if (e->type() == QEvent::WindowActivate && menu_) {
        emit menu_->aboutToShow();
    }
    return QWidget::event(e);
}

void TrayFallbackWindow::closeEvent(QCloseEvent* e) {
    // It is the only way to reach the commands: it goes to the task bar instead of away.
    e->ignore();
    showMinimized();
}

// MARK: QtStatusItem

QtStatusItem::QtStatusItem(Log& log)
    : paletteWatch_(std::make_unique<PaletteWatch>([this] {
          // Other looks stay as drawn when the palette changes. The watch is declared after the
          // tray icon and the window, so it is destroyed before them and cannot call back into
          // either.
          if (look_ == StatusIcon::Template) {
              drawIcon();
          }
      })) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip(QStringLiteral("roduvera"));
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // A click soon after the one that opened the menu (closed
                             // meanwhile from the keyboard) comes as a double click: it opens
                             // the menu too.
                             const bool click = reason == QSystemTrayIcon::Trigger ||
                                                reason == QSystemTrayIcon::DoubleClick;
                             // Null until setMenu() has been called; a click before that does
                             // nothing.
                             QMenu* menu = tray_->contextMenu();
                             if (click && menu != nullptr && !menu->isVisible()) {
                                 menu->popup(QCursor::pos());
                             }
                         });
        return;
    }
    log.line(
        "[roduvera] no system tray is available — showing roduvera’s menu in a small window "
        "instead");
    // Stays hidden until setMenu() shows it.
    fallback_ = std::make_unique<TrayFallbackWindow>();
}

QtStatusItem::~QtStatusItem() = default;

bool QtStatusItem::hasButton() {
    return tray_ != nullptr || fallback_ != nullptr;
}

void QtStatusItem::setIcon(StatusIcon look) {
    look_ = look;
    drawIcon();
}

void QtStatusItem::drawIcon() {
    const QIcon icon = StatusIcons::laptop(look_, templateColour());
    if (tray_) {
        tray_->setIcon(icon);
        // Shown here and not in the constructor, so the tray icon first appears once it has an
        // image.
        tray_->show();
    }
    if (fallback_) {
        fallback_->setIcon(icon);
    }
}

void QtStatusItem::setMenu(StatusMenu* menu) {
    // A null menu, or one from another StatusMenu implementation, is ignored. Ownership stays with
    // the QtStatusMenu.
    auto* qtMenu = dynamic_cast<QtStatusMenu*>(menu);
    if (qtMenu == nullptr) {
        return;
    }
    if (tray_) {
        tray_->setContextMenu(qtMenu->menu());
    }
    if (fallback_) {
        fallback_->setMenu(qtMenu->menu());
        fallback_->show();
    }
}

// MARK: QtStatusBar

std::unique_ptr<StatusItem> QtStatusBar::createStatusItem() {
    return std::make_unique<QtStatusItem>(log_);
}

std::unique_ptr<StatusMenu> QtStatusBar::createMenu() {
    return std::make_unique<QtStatusMenu>();
}

}  // namespace roduvera

/*
 * Shows the menu's commands in an ordinary window. Rows are built from the actions already in the
 * menu and then from each later ActionAdded event, and they follow their action's text and
 * visibility through its changed signal. Activating the window emits the menu's aboutToShow, so
 * code that refreshes the menu before it opens also runs here.
 */
#include "TrayFallbackWindow.h"

#include <QActionEvent>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "QtMenuItem.h"

namespace roduvera {

TrayFallbackWindow::TrayFallbackWindow(QMenu& menu)
    : menu_(menu), iconLabel_(new QLabel(this)), commands_(new QVBoxLayout) {
    setWindowTitle(QStringLiteral("roduvera"));
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    iconLabel_->setAlignment(Qt::AlignCenter);
    layout->addWidget(iconLabel_);
    layout->addLayout(commands_);
    // The window always fits its contents, so it resizes as rows appear or hide, and the user
    // cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    for (QAction* action : menu_.actions()) {
        addRow(action);
    }
    // Installed after the loop, which has covered the existing actions; the filter brings in the
    // later ones.
    menu_.installEventFilter(this);
}

void TrayFallbackWindow::setIcon(const QIcon& icon) {
    iconLabel_->setPixmap(icon.pixmap(48, 48));
    if (!icon.isNull()) {
        setWindowIcon(icon);
    }
}

bool TrayFallbackWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == &menu_ && e->type() == QEvent::ActionAdded) {
        addRow(static_cast<QActionEvent*>(e)->action());
    }
    // The event is only observed, and the menu still handles it.
    return QWidget::eventFilter(watched, e);
}

// One row per action, at the action's place in the menu.
void TrayFallbackWindow::addRow(QAction* action) {
    // Menu and layout positions agree because separators and hidden actions get a row too.
    const int index = static_cast<int>(menu_.actions().indexOf(action));
    if (action->isSeparator()) {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        commands_->insertWidget(index, line);
        return;
    }
    QWidget* row = nullptr;
    // Read once, when the row is made, so the property must be set before the action joins the
    // menu.
    if (action->property(QtMenuItem::kInformationalProperty).toBool()) {
        auto* label = new QLabel(action->text(), this);
        label->setEnabled(false);
        label->setAlignment(Qt::AlignCenter);
        // The label is the context object, so the connection ends with it and the lambda cannot
        // outlive the row.
        QObject::connect(action, &QAction::changed, label,
                         [label, action] { label->setText(action->text()); });
        row = label;
    } else {
        auto* button = new QToolButton(this);
        // The button takes its text and enabled state from the action, and a click triggers it.
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row = button;
        // The shortcuts work while this window is active.
        QWidget::addAction(action);
    }
    // Set by hand for the initial state, since changed reports only later changes.
    row->setVisible(action->isVisible());
    QObject::connect(action, &QAction::changed, row,
                     [row, action] { row->setVisible(action->isVisible()); });
    commands_->insertWidget(index, row);
}

bool TrayFallbackWindow::event(QEvent* e) {
    // Coming to the front is this window's "opening the menu".
    if (e->type() == QEvent::WindowActivate) {
        emit menu_.aboutToShow();
    }
    return QWidget::event(e);
}

void TrayFallbackWindow::closeEvent(QCloseEvent* e) {
    // It is the only way to reach the commands: it goes to the task bar instead of away.
    e->ignore();
    showMinimized();
}

}  // namespace roduvera

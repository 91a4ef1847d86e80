#include "TrayFallbackWindow.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "QtMenuItem.h"

namespace roduvera {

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
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TrayFallbackWindow::setIcon(const QIcon& icon) {
    iconLabel_->setPixmap(icon.pixmap(48, 48));
    if (!icon.isNull()) {
        setWindowIcon(icon);
    }
}

void TrayFallbackWindow::setMenu(QMenu* menu) {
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
    if (action->property(QtMenuItem::kInformationalProperty).toBool()) {
        auto* label = new QLabel(action->text(), this);
        label->setEnabled(false);
        label->setAlignment(Qt::AlignCenter);
        QObject::connect(action, &QAction::changed, label,
                         [label, action] { label->setText(action->text()); });
        row = label;
    } else {
        auto* button = new QToolButton(this);
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row = button;
        // The shortcuts work while this window is active.
        QWidget::addAction(action);
    }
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

}  // namespace roduvera

#include "QtMenuItem.h"

#include <utility>

namespace roduvera {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

QtMenuItem::QtMenuItem(QAction* action, std::function<void()> onChosen) : action_(action) {
    if (!onChosen) {
        action_->setProperty(kInformationalProperty, true);
        return;
    }
    QObject::connect(action_, &QAction::triggered, action_, [this, onChosen] {
        // A checkable action flips its own mark; only the application sets it.
        action_->setChecked(checked_);
        // Run the command from the event loop, after the menu has gone away: it may open a
        // modal alert.
        QMetaObject::invokeMethod(action_, onChosen, Qt::QueuedConnection);
    });
}

QtMenuItem::~QtMenuItem() {
    QObject::disconnect(action_, &QAction::triggered, nullptr, nullptr);
}

void QtMenuItem::setTitle(const std::string& title) {
    action_->setText(qs(title));
}

void QtMenuItem::setChecked(bool checked) {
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

}  // namespace roduvera

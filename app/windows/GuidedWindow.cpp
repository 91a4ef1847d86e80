/*
 * Gives the application's top-level windows their common handling of keys, closing and placement.
 * Key presses that the focused child leaves unhandled reach keyPressEvent, which clicks the
 * registered buttons. Close requests are let through, dropped or turned into cancelRequested,
 * depending on the kind of close button, and hiding the window emits hidden. Content and size
 * should be set before the first present, which centres the window by its current size.
 */
#include "GuidedWindow.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace roduvera {
namespace {

// Null is expected here: a QPointer turns null once its button has been deleted.
bool runnable(const QAbstractButton* button) {
    return button != nullptr && button->isVisible() && button->isEnabled();
}

}  // namespace

GuidedWindow::GuidedWindow(const QString& title, CloseButton closeButton)
    : QWidget(nullptr), closeButton_(closeButton) {
    // CustomizeWindowHint turns off the default title bar hints, so minimise and maximise buttons
    // stay out unless named here.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closeButton != CloseButton::None) {
        flags |= Qt::WindowCloseButtonHint;
    }
    setWindowFlags(flags);
    setWindowTitle(title);
}

void GuidedWindow::setContent(QWidget* view, Qt::Alignment alignment) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view, 0, alignment);
}

void GuidedWindow::setDefaultButton(QAbstractButton* button) {
    // Only push buttons carry a default mark; it is taken off the old one so that two never show
    // it. Another kind of button still runs on Return.
    if (auto* old = qobject_cast<QPushButton*>(defaultButton_.data()); old && old != button) {
        old->setDefault(false);
    }
    defaultButton_ = button;
    if (auto* push = qobject_cast<QPushButton*>(button)) {
        push->setDefault(true);
    }
}

void GuidedWindow::setCancelButton(QAbstractButton* button) {
    cancelButton_ = button;
}

void GuidedWindow::fitTo(int width) {
    // The style's polish can change fonts and margins; measure what will be drawn.
    ensurePolished();
    int height = heightForWidth(width);
    // Negative means that the content's height does not depend on its width, so the plain size
    // hint serves.
    if (height < 0) {
        height = sizeHint().height();
    }
    setFixedSize(width, height);
}

void GuidedWindow::present() {
    if (!placed_) {
        placed_ = true;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // For an area centred on (960, 540), a window of 380 by 200 moves to (770, 440).
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    show();
    raise();
    activateWindow();
}

void GuidedWindow::keyPressEvent(QKeyEvent* event) {
    // Enter on the number pad arrives with the keypad modifier. Combined with Shift, Ctrl or Alt,
    // these keys go to the base class.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (runnable(defaultButton_)) {
                    defaultButton_->click();
                }
                event->accept();
                return;
            case Qt::Key_Escape:
                if (runnable(cancelButton_)) {
                    cancelButton_->click();
                } else if (closeButton_ == CloseButton::Cancels) {
                    emit cancelRequested();
                }
                event->accept();
                return;
            default:
                break;
        }
    }
    QWidget::keyPressEvent(event);
}

void GuidedWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit hidden();
}

void GuidedWindow::closeEvent(QCloseEvent* event) {
    // A window without a close button leaves the screen only when the application hides it.
    if (closeButton_ == CloseButton::None && event->spontaneous()) {
        event->ignore();
        return;
    }
    if (closeButton_ == CloseButton::Cancels && event->spontaneous()) {
        // The owner decides, and hides the window when it agrees.
        event->ignore();
        emit cancelRequested();
        return;
    }
    QWidget::closeEvent(event);
}

}  // namespace roduvera

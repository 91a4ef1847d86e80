/*
 * Moves a value along multiples of the step, by arrow buttons or the Up and Down keys, which share
 * stepUp() and stepDown(). Each successful step clamps the result, updates the arrows and emits
 * stepped; at a limit nothing happens and nothing is emitted. The step must not be zero, as it is
 * used as a divisor.
 */
#include "Stepper.h"

#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace roduvera {
namespace {

// Rounds down where C++ division rounds toward zero: -7 / 5 is -1, but this gives -2. The grid
// therefore stays even below zero.
long long floorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

}  // namespace

Stepper::Stepper(int minimum, int maximum, int step, const QString& accessibleName, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      value_(minimum),
      up_(new QToolButton(this)),
      down_(new QToolButton(this)) {
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QToolButton* arrow : {up_, down_}) {
        arrow->setArrowType(arrow == up_ ? Qt::UpArrow : Qt::DownArrow);
        arrow->setFixedSize(18, 11);
        // The arrows refuse focus so that it stays on the stepper, whose keyPressEvent() handles
        // the keys.
        arrow->setFocusPolicy(Qt::NoFocus);
        arrow->setAutoRepeat(true);
        layout->addWidget(arrow);
    }
    up_->setAccessibleName(tr("Increment"));
    down_->setAccessibleName(tr("Decrement"));
    connect(up_, &QToolButton::clicked, this, &Stepper::stepUp);
    connect(down_, &QToolButton::clicked, this, &Stepper::stepDown);
    refreshArrows();
}

// Stores the value without clamping it; a value beyond a limit leaves only the arrow leading back
// enabled.
void Stepper::setValue(long long value) {
    value_ = value;
    refreshArrows();
}

void Stepper::stepUp() {
    if (value_ >= maximum_) {
        return;
    }
    // The next multiple strictly above the value: with step 5, 12 gives 15 and 15 gives 20. With a
    // minimum of 10, 3 gives 5, which the clamp lifts to 10.
    const long long next = (floorDiv(value_, step_) + 1) * step_;
    value_ = std::clamp<long long>(next, minimum_, maximum_);
    refreshArrows();
    emit stepped(value_);
}

void Stepper::stepDown() {
    if (value_ <= minimum_) {
        return;
    }
    // The largest grid value strictly below the current one.
    const long long next = (floorDiv(value_ - 1, step_)) * step_;
    value_ = std::clamp<long long>(next, minimum_, maximum_);
    refreshArrows();
    emit stepped(value_);
}

void Stepper::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
            stepUp();
            return;
        case Qt::Key_Down:
            stepDown();
            return;
        default:
            // Other keys go to the base class, which ignores them so that a parent widget can
            // handle them.
            QWidget::keyPressEvent(event);
    }
}

void Stepper::refreshArrows() {
    up_->setEnabled(value_ < maximum_);
    down_->setEnabled(value_ > minimum_);
}

}  // namespace roduvera

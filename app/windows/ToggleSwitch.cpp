#include "ToggleSwitch.h"

#include <QPainter>
#include <QSignalBlocker>

namespace roduvera {

namespace {

// Off: the text's colour faintly over the field, which reads on light and dark palettes alike
// (a dark palette's Mid all but vanishes into its field).
QColor offTrack(const QPalette& pal) {
    const QColor text = pal.color(QPalette::WindowText);
    const QColor field = pal.color(QPalette::Base);
    constexpr qreal kShare = 0.45;
    return QColor::fromRgbF(field.redF() + (text.redF() - field.redF()) * kShare,
                            field.greenF() + (text.greenF() - field.greenF()) * kShare,
                            field.blueF() + (text.blueF() - field.blueF()) * kShare);
}

}  // namespace

ToggleSwitch::ToggleSwitch(const QString& accessibleName, QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(accessibleName);
    setText(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::toggled, this, &ToggleSwitch::switched);
}

void ToggleSwitch::setOn(bool on) {
    // Assistive technologies still hear of the new state: the button tells them directly, not
    // through a signal.
    const QSignalBlocker quiet(this);
    setChecked(on);
}

QSize ToggleSwitch::sizeHint() const {
    return {38, 22};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    const QPalette& pal = palette();
    QColor fill = isChecked() ? pal.color(QPalette::Highlight) : offTrack(pal);
    if (!isEnabled()) {
        fill.setAlphaF(0.4);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, radius, radius);

    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(QColor(Qt::white));
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));

    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(pal.color(QPalette::Highlight), 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

}  // namespace roduvera

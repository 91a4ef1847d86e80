/*
 * Paints a ring of fading spokes and turns it by advancing phase_ on a timer. The timer runs from
 * the show event to the hide event, so a hidden spinner causes no wake-ups.
 */
#include "Spinner.h"

#include <QPainter>
#include <QTimerEvent>

namespace roduvera {
namespace {
constexpr int kSpokes = 12;
}

Spinner::Spinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setFixedSize(diameter, diameter);
    setAccessibleName(tr("In progress"));
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const qreal outer = diameter_ / 2.0;
    const qreal inner = outer * 0.45;
    QColor colour = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the phase is darkest; the ones behind it fade.
        const int age = (phase_ - i + kSpokes) % kSpokes;
        // Age 0 is fully opaque and age 11 has alpha 0.2. At phase 3, spoke 3 has age 0, spoke 2
        // age 1, and spoke 4 age 11, the faintest.
        colour.setAlphaF(1.0 - 0.8 * age / (kSpokes - 1));
        p.setPen(QPen(colour, diameter_ / 11.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer + diameter_ / 16.0));
        p.rotate(360.0 / kSpokes);
    }
}

void Spinner::showEvent(QShowEvent*) {
    // Twelve steps of 80 ms make a full turn in just under a second.
    timer_.start(80, this);
}

void Spinner::hideEvent(QHideEvent*) {
    timer_.stop();
}

void Spinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_.timerId()) {
        phase_ = (phase_ + 1) % kSpokes;
        update();
    }
}

}  // namespace roduvera

#include "StatusIcons.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

static void initUiResources() {
    Q_INIT_RESOURCE(ui);
}

namespace roduvera::StatusIcons {

namespace {

// The sizes panels and windows ask for; QIcon picks the nearest.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128};

QPixmap paint(QSvgRenderer& svg, int size, const QColor& colour) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    // Keep the shape's coverage, replace its colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
    p.end();
    return QPixmap::fromImage(image);
}

QIcon paintedIcon(const QColor& colour) {
    initUiResources();
    QSvgRenderer svg(QStringLiteral(":/roduvera-ui/laptop.svg"));
    if (!svg.isValid()) {
        return {};
    }
    QIcon icon;
    for (int size : kSizes) {
        icon.addPixmap(paint(svg, size, colour));
    }
    return icon;
}

}  // namespace

QColor onColour() {
    return QColor::fromRgb(90, 170, 255);
}

QIcon laptop(StatusIcon look, const QColor& templateColour) {
    switch (look) {
        case StatusIcon::Template: {
            QIcon icon = paintedIcon(templateColour);
            icon.setIsMask(true);
            return icon;
        }
        case StatusIcon::Coloured:
            return paintedIcon(onColour());
        case StatusIcon::None:
            break;
    }
    return {};
}

QIcon applicationIcon() {
    const QIcon set = QApplication::windowIcon();
    if (!set.isNull()) {
        return set;
    }
    initUiResources();
    return QIcon(QStringLiteral(":/roduvera-ui/app-icon.svg"));
}

}  // namespace roduvera::StatusIcons

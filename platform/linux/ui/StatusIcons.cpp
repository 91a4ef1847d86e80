/*
 * Draws the tray icon from two elements of one SVG, each recoloured separately and stacked, once
 * for every size in kSizes. laptop() picks the colour and wraps the finished pictures in an icon
 * engine that adds a theme name, so a consumer can use either the name or the pixels. An SVG that
 * is invalid or lacks an element yields a null icon instead of a partial picture. The pictures are
 * drawn anew on each call, as nothing here caches them.
 */
#include "StatusIcons.h"

#include <QApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <algorithm>

static void initUiResources() {
    // The macro declares a function at the scope where it is used, so this wrapper has to stay
    // outside the namespace. It runs before a ":/roduvera-ui/" path is opened.
    Q_INIT_RESOURCE(ui);
}

namespace roduvera::StatusIcons {

namespace {

// The sizes panels and windows ask for; QIcon picks the nearest.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128};

// One part of the picture (an element of the SVG), in one colour, at size x size pixels.
QImage part(QSvgRenderer& svg, const QString& id, int size, const QColor& colour) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QRectF view = svg.viewBoxF();
    // The longer side of the view box fills the square: a 64 x 32 view at size 16 gives 0.25, so
    // the drawing is 16 x 8 pixels, placed at the top left.
    const qreal scale = size / std::max(view.width(), view.height());
    const QRectF bounds = svg.boundsOnElement(id);
    // Rendering a single element stretches it over the target, so the target is the element's own
    // place in the view. Without this, outline and laptop would each fill the picture and no
    // longer line up.
    const QRectF target((bounds.x() - view.x()) * scale, (bounds.y() - view.y()) * scale,
                        bounds.width() * scale, bounds.height() * scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, id, target);
    // Keep the shape's coverage, replace its colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), colour);
    p.end();
    return image;
}

QPixmap paint(QSvgRenderer& svg, int size, const QColor& colour) {
    // The outline is the base and the laptop goes over it; the other order would let the outline
    // cover the laptop.
    QImage image = part(svg, QStringLiteral("outline"), size, outlineColour());
    QPainter p(&image);
    p.drawImage(0, 0, part(svg, QStringLiteral("laptop"), size, colour));
    p.end();
    return QPixmap::fromImage(image);
}

QIcon paintedIcon(const QColor& colour) {
    initUiResources();
    QSvgRenderer svg(QStringLiteral(":/roduvera-ui/laptop.svg"));
    if (!svg.isValid() || !svg.elementExists(QStringLiteral("laptop")) ||
        !svg.elementExists(QStringLiteral("outline"))) {
        return {};
    }
    QIcon icon;
    for (int size : kSizes) {
        icon.addPixmap(paint(svg, size, colour));
    }
    return icon;
}

// Pictures drawn by the application that also carry a theme icon's name: a tray host that knows
// the name (StatusNotifierItem hosts) may draw the theme's icon, recoloured for its panel;
// everywhere else the pictures are drawn.
class NamedIconEngine final : public QIconEngine {
  public:
    NamedIconEngine(QIcon pictures, QString name)
        : pictures_(std::move(pictures)), name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        pictures_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pictures_.pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pictures_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return pictures_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("roduvera-named"); }
    // The copy shares the pictures through QIcon and keeps the name.
    QIconEngine* clone() const override { return new NamedIconEngine(pictures_, name_); }

  private:
    QIcon pictures_;
    QString name_;
};

}  // namespace

QString trayIconName() {
    return QStringLiteral("it.ruvev.roduvera-tray");
}

QColor onColour() {
    return QColor::fromRgb(90, 170, 255);
}

QColor offColour() {
    return QColor::fromRgb(0xf2, 0xf2, 0xf2);
}

QColor outlineColour() {
    return QColor::fromRgb(0, 0, 0);
}

QIcon laptop(StatusIcon look) {
    switch (look) {
        case StatusIcon::Template: {
            QIcon pictures = paintedIcon(offColour());
            // Checked before wrapping: an icon built on NamedIconEngine does not count as null
            // even when its pictures are, so callers could not detect the failure.
            if (pictures.isNull()) {
                return {};
            }
            return QIcon(new NamedIconEngine(pictures, trayIconName()));
        }
        case StatusIcon::Coloured: {
            QIcon pictures = paintedIcon(onColour());
            if (pictures.isNull()) {
                return {};
            }
            return QIcon(new NamedIconEngine(pictures, trayIconName() + QStringLiteral("-on")));
        }
        case StatusIcon::None:
            break;
    }
    return {};
}

QIcon applicationIcon() {
    // An icon already set on the application wins, and the resource is then not touched.
    const QIcon set = QApplication::windowIcon();
    if (!set.isNull()) {
        return set;
    }
    initUiResources();
    return QIcon(QStringLiteral(":/roduvera-ui/app-icon.svg"));
}

}  // namespace roduvera::StatusIcons

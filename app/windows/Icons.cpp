/*
 * Supplies the windows' icons from resources compiled into the library. Named icons go through
 * resourceIcon, which registers the resources on its first call, so callers need no setup.
 */
#include "Icons.h"

#include <QGuiApplication>
#include <QPainter>

// The icons are compiled into this library; registering them must happen outside any namespace.
static void registerDesktopResources() {
    Q_INIT_RESOURCE(roduvera);
}

namespace roduvera::Icons {
namespace {

QIcon resourceIcon(const char* name) {
    static const bool registered = (registerDesktopResources(), true);
    (void)registered;
    return QIcon(QStringLiteral(":/roduvera/") + QLatin1String(name));
}

}  // namespace

QIcon application() {
    QIcon icon = QGuiApplication::windowIcon();
    return icon.isNull() ? resourceIcon("app-icon.svg") : icon;
}

QIcon trayTemplate() {
    return resourceIcon("tray-icon.svg");
}

QIcon checkmark() {
    return resourceIcon("check.svg");
}

QPixmap warning(QSize size, const QColor& colour, qreal devicePixelRatio) {
    QPixmap pixmap = resourceIcon("warning.svg").pixmap(size, devicePixelRatio);
    QPainter painter(&pixmap);
    // SourceIn keeps the icon's transparency and replaces its colour, so the fill tints only the
    // triangle, soft edges included. The rectangle counts device pixels while the painter uses
    // logical ones; at a ratio of 2 it overshoots and is clipped.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

QColor successGreen() {
    return QColor(0x26, 0xa2, 0x69);
}

}  // namespace roduvera::Icons

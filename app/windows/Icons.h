#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace roduvera::Icons {

// The application's icon: the one set on the application, else our own.
QIcon application();
// The monochrome laptop of the tray.
QIcon trayTemplate();
// A filled green circle with a check mark.
QIcon checkmark();
// A warning triangle in one colour.
QPixmap warning(QSize size, const QColor& colour, qreal devicePixelRatio);

// The success green of the windows (the desktop's usual "success" green, readable on light and
// dark backgrounds).
QColor successGreen();

}  // namespace roduvera::Icons

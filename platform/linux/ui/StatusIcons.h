#pragma once

#include <QColor>
#include <QIcon>

#include "Ui.h"

namespace roduvera::StatusIcons {

// The colour of the icon while keep-awake is on: sRGB (90, 170, 255).
QColor onColour();

// The laptop icon in one of its looks: Template is monochrome in templateColour and marked as
// a mask, so a panel that tints symbolic icons may do so; Coloured is painted in onColour();
// None is an empty icon. Null when the picture cannot be drawn.
QIcon laptop(StatusIcon look, const QColor& templateColour);

// The application's own icon (alerts, About): the one set on the application, else ours.
QIcon applicationIcon();

}  // namespace roduvera::StatusIcons

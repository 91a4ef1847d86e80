#pragma once

#include <QColor>
#include <QIcon>

#include "Ui.h"

namespace roduvera::StatusIcons {

// The name of the tray icon in the icon theme (installed in hicolor): the laptop in its band,
// whose parts carry the stylesheet classes Plasma recolours.
QString trayIconName();

// The laptop's colour while keep-awake is on: sRGB (90, 170, 255).
QColor onColour();
// The laptop's colour while it is off, and the colour of the band around the laptop in both
// looks: a light laptop in a dark band reads on light, dark and coloured panels alike.
QColor offColour();
QColor outlineColour();

// The laptop icon in one of its looks, drawn at the sizes panels ask for: Template is the light
// laptop, named trayIconName() so that a panel may draw the theme's icon (recoloured for it);
// Coloured is the laptop in onColour(), named trayIconName() + "-on"; both carry the dark band.
// None is an empty icon. Null when the picture cannot be drawn.
QIcon laptop(StatusIcon look);

// The application's own icon (alerts, About): the one set on the application, else ours.
QIcon applicationIcon();

}  // namespace roduvera::StatusIcons

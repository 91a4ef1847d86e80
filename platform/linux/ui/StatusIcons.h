#pragma once

#include <QColor>
#include <QIcon>

#include "Ui.h"

namespace roduvera::StatusIcons {

// The name of the symbolic laptop icon in the icon theme (installed in hicolor).
QString symbolicIconName();

// The colour of the icon while keep-awake is on: sRGB (90, 170, 255).
QColor onColour();

// The laptop icon in one of its looks: Template is monochrome in templateColour, marked as a
// mask and named symbolicIconName(), so a panel that recolours symbolic theme icons draws its
// own; Coloured is painted in onColour() and has no name; None is an empty icon. Null when the
// picture cannot be drawn.
QIcon laptop(StatusIcon look, const QColor& templateColour);

// The application's own icon (alerts, About): the one set on the application, else ours.
QIcon applicationIcon();

}  // namespace roduvera::StatusIcons

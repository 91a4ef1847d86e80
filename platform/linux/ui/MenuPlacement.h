#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace roduvera {

// Where a menu of the given size opens for an icon at anchor (all in global coordinates): beside
// the icon, on the side away from the screen edge its panel is on (below an icon in a top panel,
// above one in a bottom panel, right of a left panel, left of a right panel), never over the icon
// and past the panel where the screen's work area (available) shows where the panel ends, and
// within the screen along the panel.
QPoint menuPosition(const QRect& anchor, const QSize& menu, const QRect& screen,
                    const QRect& available);

// The icon-sized box around a point of a click, for hosts that only say where they were clicked.
QRect anchorAround(const QPoint& point);

}  // namespace roduvera

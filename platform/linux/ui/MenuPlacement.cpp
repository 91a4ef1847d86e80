/*
 * Works out where a tray icon's menu opens, from rectangles alone. It first decides which screen
 * edge the icon's panel is on, then puts the menu on the opposite side of the icon and clamps it
 * to the screen along the panel. QRect's right and bottom are the last pixel inside, hence the + 1
 * in the sums.
 */
#include "MenuPlacement.h"

#include <algorithm>

namespace roduvera {

namespace {

// With start 1900, length 200 and the range 0 to 1919 the result is 1720, so the last pixel is
// 1919. The outer max makes low win when the length exceeds the range, which keeps the menu's
// beginning visible.
int clampInto(int start, int length, int low, int high) {
    return std::max(low, std::min(start, high - length + 1));
}

}  // namespace

QPoint menuPosition(const QRect& anchor, const QSize& menu, const QRect& screen,
                    const QRect& available) {
    enum class Side { Top, Bottom, Left, Right };
    // The panel's side: where the icon lies outside the work area, else the screen edge the icon
    // is nearest to, the top or the bottom when it is within a panel's height of them (an icon
    // in a corner is in a horizontal panel).
    Side side;
    const QPoint centre = anchor.center();
    const int toTop = centre.y() - screen.top();
    const int toBottom = screen.bottom() - centre.y();
    const int toLeft = centre.x() - screen.left();
    const int toRight = screen.right() - centre.x();
    // Twice the icon's height, and at least 48 pixels.
    const int panel = 2 * std::max(anchor.height(), 24);
    if (anchor.top() < available.top()) {
        side = Side::Top;
    } else if (anchor.bottom() > available.bottom()) {
        side = Side::Bottom;
    } else if (anchor.left() < available.left()) {
        side = Side::Left;
    } else if (anchor.right() > available.right()) {
        side = Side::Right;
    } else if (std::min(toTop, toBottom) <= panel ||
               std::min(toTop, toBottom) <= std::min(toLeft, toRight)) {
        side = toTop <= toBottom ? Side::Top : Side::Bottom;
    } else {
        side = toLeft <= toRight ? Side::Left : Side::Right;
    }

    const int x = clampInto(anchor.left(), menu.width(), screen.left(), screen.right());
    const int y = clampInto(anchor.top(), menu.height(), screen.top(), screen.bottom());
    switch (side) {
        case Side::Top:
            // With an icon from 4 to 27 and a work area starting at 32, the menu opens at 32, not
            // at 28.
            return {x, std::max(anchor.bottom() + 1,
                                anchor.top() < available.top() ? available.top() : screen.top())};
        case Side::Bottom: {
            const int limit =
                anchor.bottom() > available.bottom() ? available.bottom() : screen.bottom();
            // With an icon top of 1048, a work area ending at 1039 and a menu 300 high, this is
            // 1040 - 300 = 740, so the menu's last row is 1039.
            return {x, std::min(anchor.top(), limit + 1) - menu.height()};
        }
        case Side::Left:
            return {std::max(anchor.right() + 1,
                             anchor.left() < available.left() ? available.left() : screen.left()),
                    y};
        case Side::Right:
            break;
    }
    // Reached for the right side only; the same sum as for the bottom, taken across.
    const int limit = anchor.right() > available.right() ? available.right() : screen.right();
    return {std::min(anchor.left(), limit + 1) - menu.width(), y};
}

QRect anchorAround(const QPoint& point) {
    constexpr int kIcon = 24;
    return {point.x() - kIcon / 2, point.y() - kIcon / 2, kIcon, kIcon};
}

}  // namespace roduvera

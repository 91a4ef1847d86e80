#include "MenuPlacement.h"

#include <algorithm>

namespace roduvera {

namespace {

int clampInto(int start, int length, int low, int high) {
    return std::max(low, std::min(start, high - length + 1));
}

}  // namespace

QPoint menuPosition(const QRect& anchor, const QSize& menu, const QRect& screen,
                    const QRect& available) {
    const QPoint centre = anchor.center();
    const int toTop = centre.y() - screen.top();
    const int toBottom = screen.bottom() - centre.y();
    const int toLeft = centre.x() - screen.left();
    const int toRight = screen.right() - centre.x();
    const int nearest = std::min({toTop, toBottom, toLeft, toRight});

    if (nearest == toTop || nearest == toBottom) {
        const int x = clampInto(anchor.left(), menu.width(), screen.left(), screen.right());
        if (nearest == toTop) {
            return {x, std::max(anchor.bottom() + 1,
                                anchor.top() < available.top() ? available.top() : screen.top())};
        }
        const int limit =
            anchor.bottom() > available.bottom() ? available.bottom() : screen.bottom();
        return {x, std::min(anchor.top(), limit + 1) - menu.height()};
    }
    const int y = clampInto(anchor.top(), menu.height(), screen.top(), screen.bottom());
    if (nearest == toLeft) {
        return {std::max(anchor.right() + 1,
                         anchor.left() < available.left() ? available.left() : screen.left()),
                y};
    }
    const int limit = anchor.right() > available.right() ? available.right() : screen.right();
    return {std::min(anchor.left(), limit + 1) - menu.width(), y};
}

QRect anchorAround(const QPoint& point) {
    constexpr int kIcon = 24;
    return {point.x() - kIcon / 2, point.y() - kIcon / 2, kIcon, kIcon};
}

}  // namespace roduvera

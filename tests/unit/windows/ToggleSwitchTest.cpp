// A switch reads on light and dark palettes alike: its track, on or off, stands out from the
// field it sits in.
#include <gtest/gtest.h>

#include <QImage>
#include <QPalette>
#include <algorithm>
#include <cmath>

#include "ToggleSwitch.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

// WCAG's contrast ratio of two colours.
double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette darkFusion() {
    const QColor window(50, 50, 50);
    QPalette p(QColor(240, 240, 240), window);
    p.setColor(QPalette::Base, window.darker(140));
    p.setColor(QPalette::Mid, window.darker(130));
    p.setColor(QPalette::Highlight, QColor(48, 140, 198));
    return p;
}

TEST(ToggleSwitch, TheTrackStandsOutFromItsFieldOnLightAndDarkPalettes) {
    struct Case {
        const char* what;
        QPalette palette;
    };
    for (const Case& c : {Case{"light", QPalette()}, Case{"dark", darkFusion()}}) {
        for (const bool on : {false, true}) {
            ToggleSwitch toggle(QStringLiteral("switch"));
            toggle.setPalette(c.palette);
            toggle.setOn(on);
            toggle.resize(toggle.sizeHint());
            const QImage image = toggle.grab().toImage();
            // Beside the knob, half-way up: the knob sits at the other end.
            const int x = on ? 6 : image.width() - 6;
            const QColor track = image.pixelColor(x, image.height() / 2);
            EXPECT_GE(contrast(track, c.palette.color(QPalette::Base)), 3.0)
                << c.what << (on ? " on " : " off ") << track.name().toStdString();
        }
    }
}

}  // namespace
}  // namespace roduvera

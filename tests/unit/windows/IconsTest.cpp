/*
 * Renders the application, tray, check mark and warning icons to images and judges them by their
 * pixels. Each image must carry enough paint, and the warning must also keep the colour passed to
 * it. Both tests count paint through one helper, so a blank drawing fails either of them.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "Icons.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

// How many pixels of the image are not transparent.
int paintedPixels(const QImage& image) {
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            painted += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        }
    }
    return painted;
}

TEST(Icons, TheCompiledInIconsDraw) {
    struct Named {
        const char* name;
        QIcon icon;
        int side;
    };
    for (const Named& n :
         {Named{"app-icon", Icons::application(), 128},
          Named{"tray-icon", Icons::trayTemplate(), 32}, Named{"check", Icons::checkmark(), 32}}) {
        const QImage image = n.icon.pixmap(QSize(n.side, n.side), 1.0).toImage();
        EXPECT_EQ(image.size(), QSize(n.side, n.side)) << n.name;
        // Integer division sets the bar: more than 3276 pixels for a side of 128, more than 204
        // for a side of 32.
        EXPECT_GT(paintedPixels(image), n.side * n.side / 5) << n.name;
        EXPECT_TRUE(image.save(testing::screenshotPath(QStringLiteral("icon-") + n.name)));
    }
}

TEST(Icons, TheWarningTriangleTakesTheColourItIsGiven) {
    const QColor grey(120, 130, 140);
    const QImage image = Icons::warning(QSize(32, 32), grey, 1.0).toImage();
    // Must hold before the loop, which would pass on an empty image without comparing a pixel.
    ASSERT_GT(paintedPixels(image), 32 * 32 / 8);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) == 255) {
                ASSERT_EQ(QColor(p).rgb(), grey.rgb()) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace roduvera

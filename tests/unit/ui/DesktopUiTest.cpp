// The application on the desktop, under the offscreen platform: dark or light as the desktop
// prefers, and the About dialog as GNOME and KDE show an application.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusVariant>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "CaseName.h"
#include "DesktopAppearance.h"
#include "QtAppShell.h"

namespace roduvera {
namespace {

using Scheme = DesktopAppearance::ColorScheme;

// Qt allows one QApplication at a time, so all cases share this one, made at the first call. It
// keeps a reference to argc and uses argv as long as it lives, which is why both are static. It is
// never deleted, so it does not depend on the order in which statics are destroyed at exit.
QApplication& app() {
    static int argc = 1;
    static char name[] = "desktop_ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        auto* a = new QApplication(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("roduvera"));
        QCoreApplication::setApplicationVersion(QStringLiteral("2.1.0"));
        return a;
    }();
    return *instance;
}

// Handling one event may post another, as a palette change leads to a repaint, so a single pass
// could stop short. The fixed count keeps it from running on when events keep coming.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// Every case starts from the palette Qt gives an application no theme has touched.
class Desktop : public ::testing::Test {
  protected:
    // app() comes first, since the palette and the event handling need the application. untouched_
    // is read only after the reset has settled, or it could hold what an earlier case left.
    void SetUp() override {
        app();
        QApplication::setPalette(QPalette());
        settle();
        untouched_ = QApplication::palette();
    }
    // The application outlives the case, so a palette left set here would reach whatever runs
    // next.
    void TearDown() override {
        QApplication::setPalette(QPalette());
        settle();
    }
    QPalette untouched_;
};

// WCAG's contrast ratio of two colours.
double luminance(const QColor& c) {
    // Turns an sRGB channel, 0 to 1, back into linear light. The weights below add up to 1, so
    // black gives 0 and white 1.
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
    // give 1; black and white give 1.05 / 0.05 = 21, the highest.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Settles first, so that the picture shows the layout and colours now in force; callers rely on
// this before they grab the window again. RODUVERA_SCREENSHOT_DIR must be a string literal, as
// QStringLiteral takes nothing else.
QString screenshot(QWidget& window, const QString& name) {
    settle();
    QDir dir(QStringLiteral(RODUVERA_SCREENSHOT_DIR));
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    return path;
}

// The portal's answers

QVariant wrapped(const QVariant& v, int levels) {
    // Each turn puts the last result into one more variant: 0 levels give v itself, 2 give a
    // variant within a variant.
    QVariant out = v;
    for (int i = 0; i < levels; ++i) {
        out = QVariant::fromValue(QDBusVariant(out));
    }
    return out;
}

struct AnswerCase {
    const char* what;
    QVariant value;
    Scheme expected;
};

class PortalAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PortalAnswer, ReadsAsThePreference) {
    EXPECT_EQ(DesktopAppearance::colorSchemeFrom(GetParam().value), GetParam().expected);
}

// The u suffix matters: QVariant keeps the exact type, so 1u is a preference for dark while the
// int 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortalAnswer,
    ::testing::Values(AnswerCase{"no preference", QVariant::fromValue(0u), Scheme::noPreference},
                      AnswerCase{"prefer dark", QVariant::fromValue(1u), Scheme::preferDark},
                      AnswerCase{"prefer light", QVariant::fromValue(2u), Scheme::preferLight},
                      AnswerCase{"an unknown value is no preference", QVariant::fromValue(7u),
                                 Scheme::noPreference},
                      AnswerCase{"ReadOne and the signal: in one variant",
                                 wrapped(QVariant::fromValue(1u), 1), Scheme::preferDark},
                      AnswerCase{"Read: in two variants", wrapped(QVariant::fromValue(1u), 2),
                                 Scheme::preferDark},
                      AnswerCase{"three variants deep is not an answer",
                                 wrapped(QVariant::fromValue(1u), 3), Scheme::noPreference},
                      AnswerCase{"a signed number is not the portal's type", QVariant::fromValue(1),
                                 Scheme::noPreference},
                      AnswerCase{"a string is not the portal's type",
                                 wrapped(QVariant::fromValue(QStringLiteral("prefer-dark")), 1),
                                 Scheme::noPreference}),
    testing::caseName<AnswerCase>);

// The palette

TEST_F(Desktop, ADarkPreferenceDarkensTheApplicationAndAnyOtherBringsItsOwnPaletteBack) {
    // No connection was ever opened under this name, so the object is not connected to a bus: the
    // real desktop's preference cannot reach it, and only follow() changes the palette.
    DesktopAppearance appearance{QDBusConnection(QStringLiteral("no bus"))};
    QWidget window;
    window.resize(80, 40);
    window.show();

    struct Step {
        Scheme scheme;
        bool dark;
    };
    // Dark comes twice in a row before noPreference. Were the current palette saved at each dark
    // step, the second would save the dark one, and the next step would bring that back instead of
    // the untouched one. Two steps that are not dark follow each other at the end, where nothing
    // is left to restore.
    for (const Step& step : {Step{Scheme::preferDark, true}, Step{Scheme::preferLight, false},
                             Step{Scheme::preferDark, true}, Step{Scheme::preferDark, true},
                             Step{Scheme::noPreference, false}, Step{Scheme::preferLight, false}}) {
        appearance.follow(step.scheme);
        settle();
        if (step.dark) {
            EXPECT_EQ(QApplication::palette(), DesktopAppearance::darkPalette());
        } else {
            EXPECT_EQ(QApplication::palette(), untouched_);
        }
        // The window redraws in it without being told.
        const QColor drawn = window.grab().toImage().pixelColor(40, 20);
        // The pixel is the middle of the 80 by 40 window, and 128 is half of the lightness range
        // of 0 to 255.
        EXPECT_EQ(drawn.lightness() < 128, step.dark) << drawn.name().toStdString();
    }
}

TEST_F(Desktop, APlatformThemesDarkPaletteIsLeftAsItIs) {
    // As a theme gives it, for instance GTK's with a dark GTK theme.
    QPalette theme = DesktopAppearance::darkPalette();
    // This role is set apart from darkPalette(), so the checks below can tell the theme's palette
    // from the application's own dark one.
    theme.setColor(QPalette::Window, QColor(20, 30, 40));
    QApplication::setPalette(theme);
    settle();
    // Made only once the theme's palette is in force, so that is the palette it finds.
    DesktopAppearance appearance{QDBusConnection(QStringLiteral("no bus"))};
    for (const Scheme scheme : {Scheme::preferDark, Scheme::preferLight, Scheme::noPreference}) {
        appearance.follow(scheme);
        settle();
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(20, 30, 40));
    }
}

TEST_F(Desktop, TheDarkPalettesTextsReadOnTheirBackgrounds) {
    const QPalette p = DesktopAppearance::darkPalette();
    EXPECT_TRUE(DesktopAppearance::isDark(p));
    EXPECT_FALSE(DesktopAppearance::isDark(untouched_));
    struct Pair {
        const char* what;
        QPalette::ColorGroup group;
        QPalette::ColorRole text;
        QPalette::ColorRole background;
        // The least contrast allowed. 7 and 4.5 are WCAG's AAA and AA levels for normal text, 3
        // its AA level for large text.
        double atLeast;
    };
    for (const Pair& c : {
             // A palette holds its colours per group, and a window without the focus draws from
             // Inactive, so window text is checked in both groups.
             Pair{"window text", QPalette::Active, QPalette::WindowText, QPalette::Window, 7.0},
             Pair{"field text", QPalette::Active, QPalette::Text, QPalette::Base, 7.0},
             Pair{"button text", QPalette::Active, QPalette::ButtonText, QPalette::Button, 7.0},
             Pair{"selected text", QPalette::Active, QPalette::HighlightedText, QPalette::Highlight,
                  3.0},
             Pair{"a link", QPalette::Active, QPalette::Link, QPalette::Window, 4.5},
             Pair{"a tooltip", QPalette::Active, QPalette::ToolTipText, QPalette::ToolTipBase, 7.0},
             Pair{"inactive window text", QPalette::Inactive, QPalette::WindowText,
                  QPalette::Window, 7.0},
             Pair{"disabled text", QPalette::Disabled, QPalette::WindowText, QPalette::Window, 2.0},
         }) {
        EXPECT_GE(contrast(p.color(c.group, c.text), p.color(c.group, c.background)), c.atLeast)
            << c.what;
    }
    // Disabled text is told apart from enabled text.
    EXPECT_NE(p.color(QPalette::Disabled, QPalette::WindowText),
              p.color(QPalette::Active, QPalette::WindowText));
}

// About

QDialog* aboutDialog() {
    // Goes by the window title among all top-level widgets, shown or hidden; nullptr means no
    // dialog has been made yet.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(w); d && d->windowTitle() == "About roduvera") {
            return d;
        }
    }
    return nullptr;
}

// The lines the dialog shows, as read (links as their text), top to bottom.
std::vector<std::string> shownLines(QDialog& dialog) {
    std::vector<QLabel*> labels;
    for (QLabel* l : dialog.findChildren<QLabel*>()) {
        if (!l->text().isEmpty())
            labels.push_back(l);
    }
    // findChildren() follows the object tree and not the screen, hence the sort by height. y()
    // counts from a label's parent and is set by the layout, so the caller has to settle first.
    std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
    std::vector<std::string> out;
    for (QLabel* l : labels) {
        QTextDocument doc;
        doc.setHtml(l->text());
        // A rich label's text() is its HTML, so the words are read from the document, without
        // tags; any other label's text is taken as it stands.
        out.push_back(l->textFormat() == Qt::RichText ? doc.toPlainText().toStdString()
                                                      : l->text().toStdString());
    }
    return out;
}

std::vector<std::string> links(QDialog& dialog) {
    std::vector<std::string> out;
    for (QLabel* l : dialog.findChildren<QLabel*>()) {
        if (l->textFormat() != Qt::RichText)
            continue;
        EXPECT_TRUE(l->openExternalLinks());
        QString text = l->text();
        // at finds href=" and moves 6 characters on, to the start of the address, which runs up to
        // the next quote. In <a href="x"> it is found at 3, moves to 9, and the quote at 10 leaves
        // "x". The next search starts from the address, so the same link is not found twice.
        for (qsizetype at = text.indexOf("href=\""); at >= 0; at = text.indexOf("href=\"", at)) {
            at += 6;
            out.push_back(text.mid(at, text.indexOf('"', at) - at).toStdString());
        }
    }
    // Sorted, so the result does not depend on the order of the labels.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Desktop, AboutShowsNameVersionWhatItDoesItsWebsiteAndLicence) {
    QtAppShell shell;
    shell.showAboutPanel();
    QDialog* dialog = aboutDialog();
    ASSERT_NE(dialog, nullptr);
    // Lets the layout place the labels, whose heights give shownLines() its order.
    settle();
    EXPECT_EQ(shownLines(*dialog),
              (std::vector<std::string>{
                  "roduvera", "Version 2.1.0", "Keep your laptop awake, even with the lid closed",
                  "ruvev.it/roduvera",
                  "This program comes with absolutely no warranty. See the GNU General Public "
                  "License, version 3 or later for details."}));
    EXPECT_EQ(links(*dialog),
              (std::vector<std::string>{"https://ruvev.it/roduvera",
                                        "https://www.gnu.org/licenses/gpl-3.0.html"}));
    // The icon above it all.
    const auto pictures = dialog->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(pictures.begin(), pictures.end(),
                            [](QLabel* l) { return !l->pixmap().isNull(); }));
    // Shown again, it is the same dialog.
    shell.showAboutPanel();
    EXPECT_EQ(aboutDialog(), dialog);
}

// The colour of the link drawn in the dialog: its bluest pixel.
QColor drawnLinkColour(QDialog& dialog) {
    const QImage image = dialog.grab().toImage();
    QColor best = image.pixelColor(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Greys, black and white score 0 however bright they are, so plain text and a grey
            // background lose to a blue link. The blurred edges of letters lose too: pure blue
            // scores 255, but half mixed with white, about (127, 127, 255), only 128.
            if (c.blue() - c.red() > best.blue() - best.red())
                best = c;
        }
    }
    return best;
}

TEST_F(Desktop, AboutReadsInLightAndInDarkAndItsLinksFollowTheSwitch) {
    QtAppShell shell;
    shell.showAboutPanel();
    QDialog* dialog = aboutDialog();
    ASSERT_NE(dialog, nullptr);
    DesktopAppearance appearance{QDBusConnection(QStringLiteral("no bus"))};

    screenshot(*dialog, QStringLiteral("about-light"));
    const QColor background = untouched_.color(QPalette::Window);
    EXPECT_GE(contrast(drawnLinkColour(*dialog), background), 4.5);

    appearance.follow(Scheme::preferDark);  // switched while the dialog is open
    screenshot(*dialog, QStringLiteral("about-dark"));
    const QColor dark = DesktopAppearance::darkPalette().color(QPalette::Window);
    // The pixel lies close to the corner, clear of text, so it shows the dialog's background.
    EXPECT_EQ(dialog->grab().toImage().pixelColor(4, 4), dark);
    EXPECT_GE(contrast(drawnLinkColour(*dialog), dark), 4.5);

    // Switching back must undo both: the background returns to the untouched palette's, and the
    // links are measured against it again, so a link colour kept from the dark palette has to pass
    // on light too.
    appearance.follow(Scheme::preferLight);
    settle();
    EXPECT_EQ(dialog->grab().toImage().pixelColor(4, 4), background);
    EXPECT_GE(contrast(drawnLinkColour(*dialog), background), 4.5);
}

}  // namespace
}  // namespace roduvera

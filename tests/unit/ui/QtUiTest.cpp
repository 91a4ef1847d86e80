// The Qt layer of the application under the offscreen platform: alerts, the status menu and its
// items, the menu as tray hosts read it, where a popped-up menu opens, the stand-in window for a
// missing tray, the icon looks and the main queue.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "DBusMenuExporter.h"
#include "MenuPlacement.h"
#include "QtAlerts.h"
#include "QtMainQueue.h"
#include "QtMenuItem.h"
#include "QtStatusItem.h"
#include "QtStatusMenu.h"
#include "RecordingLog.h"
#include "StatusIcons.h"
#include "StatusNotifierItem.h"
#include "TrayFallbackWindow.h"

namespace roduvera {
namespace {

using namespace std::chrono_literals;

// QApplication keeps a reference to argc and uses argv for as long as it lives, so both are static
// and the name is a writable array. The instance is made on the first call, shared by later ones
// and not deleted, so no widget teardown runs during static destruction.
QApplication& app() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

class QtUi : public ::testing::Test {
  protected:
    // Widgets, pixmaps and timers need the application object, so it exists before a test body
    // makes its first one.
    void SetUp() override { app(); }
    // Runs the event loop until done() or the limit.
    static bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is asked before the clock, so one that already holds returns true whatever
        // the limit. Passing a condition that stays false turns the call into a plain wait, for
        // tests that check nothing more happens.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            // This call returns once no events are pending rather than sleeping until one comes,
            // so the loop gets back to the condition and the limit even when the application is
            // idle.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
};

// Alerts

// Answers the alert that runModal() is about to show. The polling timer goes with the alert.
void whenAlertShows(std::function<void(QMessageBox&)> act) {
    // To be called before runModal(), which blocks in its own event loop until the alert is
    // answered; the timer ticks inside that loop. Each call answers one alert.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // Until the alert is up there is no active modal widget, the cast gives null and the timer
        // tries again 5 ms later.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, so a further tick cannot answer the same alert twice if act
            // lets events be processed.
            timer->stop();
            // As a child of the box, the timer is deleted along with it, which keeps it from
            // outliving the alert it answered.
            timer->setParent(box);
            act(*box);
        }
    });
    timer->start();
}

// The text must match exactly, and a title that is not there gives null. The caller clicks the
// result unchecked, so it has to name a button the alert really has.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& text) {
    for (QAbstractButton* b : box.buttons()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// The buttons the user sees, in order.
QStringList buttonTexts(QMessageBox& box) {
    QStringList out;
    for (QAbstractButton* b : box.buttons()) {
        // A message box can hold buttons that are hidden. isVisibleTo() asks whether the button
        // would show with the box, so it does not depend on the box itself being on screen yet.
        if (b->isVisibleTo(&box))
            out << b->text();
    }
    return out;
}

// The event goes straight to the widget, whatever has the focus, and is handled before sendEvent()
// returns. Sent to the box rather than to a button, Return and Escape test what the dialog makes
// of them.
void press(QWidget& w, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &down);
}

TEST_F(QtUi, AnAlertShowsItsTextsAndButtonsInOrderAndReturnsTheChosenOne) {
    QtAlerts alerts;
    QStringList seen;
    QString text, informative;
    whenAlertShows([&](QMessageBox& box) {
        seen = buttonTexts(box);
        text = box.text();
        informative = box.informativeText();
        buttonTitled(box, "OK")->click();
    });
    const int answer =
        alerts.runModal({"Can’t turn on yet", "Power policy refused.", {"Open Settings…", "OK"}});
    // The answer counts from the first button's value: OK is second in the list and gives 1001, as
    // Cancel does from the same place in the next test.
    EXPECT_EQ(answer, 1001);
    EXPECT_EQ(seen, (QStringList{"Open Settings…", "OK"}));
    EXPECT_EQ(text, "Can’t turn on yet");
    EXPECT_EQ(informative, "Power policy refused.");
}

// Two alerts in a row, each with its own whenAlertShows(), as the first timer is gone with the
// first box. Remove stands first and is what Return picks; Escape picks Cancel by what it is,
// since a second button named OK is not chosen by Escape in the test further down.
TEST_F(QtUi, ReturnAnswersTheFirstButtonAndEscapeAnswersCancel) {
    QtAlerts alerts;
    whenAlertShows([](QMessageBox& box) { press(box, Qt::Key_Return); });
    EXPECT_EQ(alerts.runModal({"Remove roduvera from your laptop?", "", {"Remove", "Cancel"}}),
              kAlertFirstButtonReturn);

    whenAlertShows([](QMessageBox& box) { press(box, Qt::Key_Escape); });
    EXPECT_EQ(alerts.runModal({"Remove roduvera from your laptop?", "", {"Remove", "Cancel"}}),
              1001);
}

// An empty button list still has to leave the user a way out. The OK that is filled in counts as
// the first button, so callers compare with the same value as for a button of their own.
TEST_F(QtUi, AnAlertWithoutButtonsHasASingleOK) {
    QtAlerts alerts;
    QStringList seen;
    whenAlertShows([&](QMessageBox& box) {
        seen = buttonTexts(box);
        press(box, Qt::Key_Return);
    });
    EXPECT_EQ(alerts.runModal({"roduvera turned off", "Stopped because it was unplugged.", {}}),
              kAlertFirstButtonReturn);
    EXPECT_EQ(seen, QStringList{"OK"});
}

// Escape on two buttons, neither of them Cancel, must not be taken for a choice, so the answer is
// -1, which no button has. The second half closes an alert with a lone OK: QMessageBox by itself
// treats a sole button as the escape button, so -1 here shows that closing is kept apart from
// pressing OK.
TEST_F(QtUi, EscapeOrClosingWithoutACancelButtonChoosesNoButton) {
    QtAlerts alerts;
    whenAlertShows([](QMessageBox& box) { press(box, Qt::Key_Escape); });
    EXPECT_EQ(
        alerts.runModal({"roduvera’s settings were cleared", "", {"Open Login Items…", "OK"}}), -1);

    QStringList seen;
    whenAlertShows([&](QMessageBox& box) {
        for (QAbstractButton* b : box.buttons()) {
            if (b->isVisibleTo(&box))
                seen << b->text();
        }
        box.close();
    });
    EXPECT_EQ(alerts.runModal({"roduvera turned off", "Stopped because it got warm.", {}}), -1);
    EXPECT_EQ(seen, QStringList{"OK"}) << "only the given buttons are shown";
}

// Status menu

TEST_F(QtUi, KeyEquivalentsBecomeCtrlShortcutsShownInTheMenu) {
    QtStatusMenu menu;
    menu.addItem("Settings…", ",", [] {});
    menu.addItem("Quit roduvera", "q", [] {});
    menu.addItem("About roduvera", "", [] {});
    const auto actions = menu.menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(actions[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Some platforms leave shortcuts out of context menus by default, and the status menu is
    // popped up as one, so the action has to ask for it.
    EXPECT_TRUE(actions[1]->isShortcutVisibleInContextMenu());
    EXPECT_TRUE(actions[2]->shortcut().isEmpty());
}

// A checkable QAction flips its own mark when triggered, but here the mark stands for the
// application's state, which may refuse the change. So a trigger has to leave the mark as the
// application last set it, tested once from unchecked and once from checked.
TEST_F(QtUi, ChoosingAnItemRunsItsCommandAfterTheMenuEventAndLeavesTheMarkToTheApp) {
    QtStatusMenu menu;
    int runs = 0;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [&] { ++runs; });
    toggle->setChecked(false);
    QAction* action = menu.menu()->actions().at(0);

    action->trigger();
    // No event loop has run since trigger(), so a count of 1 here would mean the command was
    // called from within the menu's own event.
    EXPECT_EQ(runs, 0) << "the command runs from the event loop, not inside the menu's event";
    EXPECT_FALSE(action->isChecked()) << "the click does not flip the mark";
    ASSERT_TRUE(spinUntil([&] { return runs == 1; }));

    toggle->setChecked(true);
    action->trigger();
    EXPECT_TRUE(action->isChecked());
}

// The setters act on the QAction at once, so no event loop is run before the checks. Hidden is the
// reverse of the action's visible flag, and showing the item again must bring back the same
// action.
TEST_F(QtUi, ItemFlagsReachTheirActions) {
    QtStatusMenu menu;
    MenuItem* line = menu.addItem("", "", nullptr);
    MenuItem* setup = menu.addItem("Finish setup…", "", [] {});
    line->setEnabled(false);
    line->setTitle("Off — your laptop will sleep normally");
    setup->setHidden(true);
    const auto actions = menu.menu()->actions();
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_EQ(actions[0]->text(), "Off — your laptop will sleep normally");
    EXPECT_FALSE(actions[1]->isVisible());
    setup->setHidden(false);
    EXPECT_TRUE(actions[1]->isVisible());
}

TEST_F(QtUi, TheMenuAboutToShowIsTheWillOpenCall) {
    QtStatusMenu menu;
    int opened = 0;
    menu.setOnWillOpen([&] { ++opened; });
    // The signal is emitted by hand, so no menu has to be popped up on the offscreen platform; the
    // handler is called before emit returns.
    emit menu.menu()->aboutToShow();
    EXPECT_EQ(opened, 1);
}

// A status item on a session bus that is not there and a screen without a tray (offscreen):
// no host ever comes, so the item opens its window once the grace period is over.
std::unique_ptr<QtStatusItem> itemWithoutHosts(testing::RecordingLog& log,
                                               std::chrono::milliseconds grace = 0ms) {
    // Naming a connection that was not opened before gives one that is not connected, so the
    // result is the same on a machine with a session bus and on one without. With the default
    // grace of 0 ms the window is due as soon as the event loop runs.
    return std::make_unique<QtStatusItem>(log, QDBusConnection(QStringLiteral("no-session-bus")),
                                          QString(), grace);
}

TEST_F(QtUi, WithoutATrayHostTheCommandsAreInAWindowThatFollowsTheMenu) {
    testing::RecordingLog log;
    auto item = itemWithoutHosts(log);
    StatusMenu& menu = item->menu();
    int opened = 0;
    int toggled = 0;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [&] { ++toggled; });
    MenuItem* line = menu.addItem("Off — your laptop will sleep normally", "", nullptr);
    menu.addSeparator();
    MenuItem* setup = menu.addItem("Finish setup…", "", [] {});
    menu.setOnWillOpen([&] { ++opened; });
    // The first icon is what starts the wait for a host, so the items and the handler are in place
    // before the window can be built from them.
    item->setIcon(StatusIcon::Template);

    ASSERT_TRUE(spinUntil([&] { return item->fallbackWindow() != nullptr; }));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "[roduvera] no system tray is available — showing roduvera’s menu in a small "
              "window instead");
    auto* window = item->fallbackWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(item->shown(), QtStatusItem::Shown::Window);

    // Items with a command become tool buttons; the line without one becomes a label and the
    // separator neither. That leaves two buttons, in menu order: the toggle at 0 and the setup
    // item at 1.
    const auto buttons = window->findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "Keep my laptop awake");
    QLabel* status = nullptr;
    for (QLabel* l : window->findChildren<QLabel*>()) {
        if (l->text().startsWith("Off"))
            status = l;
    }
    ASSERT_NE(status, nullptr);

    // The label and the buttons were looked up before these changes and are read again after them,
    // so the window has to update the widgets it has; rebuilding them would leave these pointers
    // dangling.
    line->setTitle("On — you can close the lid");
    EXPECT_EQ(status->text(), "On — you can close the lid");
    setup->setHidden(true);
    EXPECT_TRUE(buttons[1]->isHidden());
    toggle->setEnabled(false);
    EXPECT_FALSE(buttons[0]->isEnabled());
    // click() does nothing on a disabled button, so the item is enabled again first.
    toggle->setEnabled(true);
    buttons[0]->click();
    ASSERT_TRUE(spinUntil([&] { return toggled == 1; }));

    window->activateWindow();
    // The offscreen platform may or may not report the activation itself, so the event is also
    // sent by hand. The handler can thus run more than once, hence a check for at least one call.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window, &activate);
    EXPECT_GE(opened, 1) << "coming to the front refreshes like opening the menu";

    // Closing it only sends it to the task bar: it is the way to the commands.
    window->close();
    EXPECT_FALSE(window->isHidden());
}

TEST_F(QtUi, TheWindowWaitsForATrayHostThroughTheGracePeriodAndNothingShowsBeforeTheFirstIcon) {
    testing::RecordingLog log;
    auto item = itemWithoutHosts(log, 150ms);
    EXPECT_EQ(item->trayIcon(), nullptr);
    // 250 ms is well past the 150 ms of grace, which shows that the grace period does not count
    // from the item's creation. It starts with setIcon() below.
    spinUntil([] { return false; }, 250ms);
    EXPECT_EQ(item->fallbackWindow(), nullptr) << "nothing shows before the item has an icon";
    EXPECT_EQ(item->shown(), QtStatusItem::Shown::Nowhere);

    const auto start = std::chrono::steady_clock::now();
    item->setIcon(StatusIcon::Coloured);
    EXPECT_EQ(item->fallbackWindow(), nullptr) << "a panel starting with the session has time";
    ASSERT_TRUE(spinUntil([&] { return item->fallbackWindow() != nullptr; }));
    // The 10 ms of slack are for timers that fire early: Qt's coarse ones may be off by 5%, and
    // 150 ms less 7.5 ms is 142.5 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_TRUE(item->fallbackWindow()->isVisible());
    EXPECT_EQ(item->trayIcon(), nullptr) << "no XEmbed icon without an XEmbed tray";
    EXPECT_EQ(log.lines.size(), 1u);
}

// Icons

// WCAG's relative luminance of an sRGB colour and the contrast ratio of two of them.
double luminance(QColor c) {
    const auto linear = [](double v) {
        v /= 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

// Taking the larger luminance on top makes the order of the two colours irrelevant. The result
// runs from 1 for equal colours to 1.05 / 0.05 = 21 for white on black, and the 0.05 keeps black
// from dividing by zero.
double contrast(QColor a, QColor b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How many nearly opaque pixels of the icon's picture at a size the test picks.
int pixelsWhere(const QIcon& icon, int size, const std::function<bool(QColor)>& pick) {
    int n = 0;
    // The loops go by the image's own width and height, since an icon may hand out a pixmap of
    // another size than the one asked for.
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            // The sum adds 1 or 0 for the whole condition, as && binds tighter than ?:. Pixels
            // with alpha under 200 are left out before pick is asked, so the blended edges of the
            // drawing do not count as a colour of their own.
            n += c.alpha() >= 200 && pick(c) ? 1 : 0;
        }
    }
    return n;
}

TEST_F(QtUi, TheTwoIconLooksAreALaptopInABand) {
    const QIcon off = StatusIcons::laptop(StatusIcon::Template);
    const QIcon on = StatusIcons::laptop(StatusIcon::Coloured);
    ASSERT_FALSE(off.isNull());
    ASSERT_FALSE(on.isNull());
    EXPECT_TRUE(StatusIcons::laptop(StatusIcon::None).isNull());
    // The three tests do not overlap for the colours used: the On blue (90, 170, 255) has a
    // luminance of about 0.38, neither dark nor light, while its channels meet all three limits of
    // the blue test. In-between tones match none and are not counted.
    const auto dark = [](QColor c) { return luminance(c) < 0.05; };
    const auto light = [](QColor c) { return luminance(c) > 0.6; };
    const auto blue = [](QColor c) { return c.blue() > 230 && c.red() < 130 && c.green() < 200; };
    // QPixmap::save() does not create directories and returns false if the target's is missing,
    // which would fail the checks below.
    QDir(QStringLiteral(RODUVERA_SCREENSHOT_DIR)).mkpath(QStringLiteral("."));
    for (int size : {16, 22, 32, 48}) {
        for (const auto& [name, icon] : {std::pair{"off", off}, std::pair{"on", on}}) {
            EXPECT_TRUE(icon.pixmap(size, size)
                            .save(QStringLiteral(RODUVERA_SCREENSHOT_DIR "/tray-icon-%1-%2.png")
                                      .arg(name)
                                      .arg(size)));
        }
        // A tenth of the square, in whole pixels, is the least each part must cover: more than 25
        // of 256 at size 16, more than 230 of 2304 at size 48. The counts of exactly 0 make sure
        // that neither look borrows the other's laptop colour.
        const int area = size * size;
        EXPECT_GT(pixelsWhere(off, size, light), area / 10) << "the light laptop at " << size;
        EXPECT_GT(pixelsWhere(off, size, dark), area / 10) << "the dark band at " << size;
        EXPECT_EQ(pixelsWhere(off, size, blue), 0) << size;
        EXPECT_GT(pixelsWhere(on, size, blue), area / 10) << "the blue laptop at " << size;
        EXPECT_GT(pixelsWhere(on, size, dark), area / 10) << "the dark band at " << size;
        EXPECT_EQ(pixelsWhere(on, size, light), 0) << size;
    }
    EXPECT_EQ(StatusIcons::onColour(), QColor::fromRgb(90, 170, 255));
    // A panel that knows the names may draw the theme's icons instead.
    EXPECT_EQ(off.name(), "it.ruvev.roduvera-tray");
    EXPECT_EQ(on.name(), "it.ruvev.roduvera-tray-on");
}

TEST_F(QtUi, BothLooksReadOnLightDarkAndColouredPanels) {
    struct Panel {
        const char* name;
        QColor colour;
    };
    const Panel panels[] = {{"white", Qt::white},
                            {"Adwaita", QColor(0xf6, 0xf5, 0xf4)},
                            {"black", Qt::black},
                            {"dark grey", QColor(0x30, 0x30, 0x30)},
                            {"waybar blue", QColor(0x29, 0x80, 0xb9)},
                            {"On blue", QColor(90, 170, 255)}};
    for (const Panel& panel : panels) {
        for (StatusIcon look : {StatusIcon::Template, StatusIcon::Coloured}) {
            const QColor laptop =
                look == StatusIcon::Template ? StatusIcons::offColour() : StatusIcons::onColour();
            // It is enough that either the laptop or its outline stands out from the panel. The On
            // blue has only about 2.4 against white, and 1 against a panel of the same blue, so
            // there the outline has to reach 3.
            const double best = std::max(contrast(laptop, panel.colour),
                                         contrast(StatusIcons::outlineColour(), panel.colour));
            EXPECT_GE(best, 3.0) << panel.name << (look == StatusIcon::Template ? " Off" : " On");
        }
    }
    // Where the panel hides one of the two colours, the shape is read from laptop against outline
    // alone, so these two have to differ enough whatever the panel is.
    EXPECT_GE(contrast(StatusIcons::offColour(), StatusIcons::outlineColour()), 3.0);
    EXPECT_GE(contrast(StatusIcons::onColour(), StatusIcons::outlineColour()), 3.0);
}

// The colours of the picture the fallback window shows for the status item.
std::set<QRgb> shownColours(QtStatusItem& item) {
    // Needs the fallback window to be open. Labels that hold text have a null pixmap and are
    // skipped, so an empty set means that no picture is shown.
    std::set<QRgb> out;
    for (QLabel* label : item.fallbackWindow()->findChildren<QLabel*>()) {
        const QPixmap pixmap = label->pixmap();
        if (pixmap.isNull())
            continue;
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Half-transparent edge pixels carry mixed colours, so fully opaque ones alone
                // count. The alpha byte is masked off, and callers mask theirs the same way: the
                // On colour is looked up as 0x5aaaff.
                if (qAlpha(image.pixel(x, y)) == 255)
                    out.insert(image.pixel(x, y) & 0xffffff);
            }
        }
    }
    return out;
}

TEST_F(QtUi, TheWindowTakesEveryLook) {
    testing::RecordingLog log;
    auto item = itemWithoutHosts(log);
    item->setIcon(StatusIcon::Coloured);
    ASSERT_TRUE(spinUntil([&] { return item->fallbackWindow() != nullptr; }));
    EXPECT_TRUE(shownColours(*item).count(StatusIcons::onColour().rgb() & 0xffffff));

    // No look clears the picture but must leave the window open, as it is still the way to the
    // commands. Going on to Template then checks that an emptied label is filled again, and with
    // the new colour rather than the old one.
    item->setIcon(StatusIcon::None);
    EXPECT_EQ(item->look(), StatusIcon::None);
    EXPECT_TRUE(shownColours(*item).empty()) << "the picture is cleared";
    EXPECT_TRUE(item->fallbackWindow()->isVisible());

    item->setIcon(StatusIcon::Template);
    EXPECT_TRUE(shownColours(*item).count(StatusIcons::offColour().rgb() & 0xffffff))
        << "drawn again after being cleared";
    EXPECT_FALSE(shownColours(*item).count(StatusIcons::onColour().rgb() & 0xffffff));
}

TEST_F(QtUi, TheTrayItemCarriesTheLookAndTheStatusLineAsItsToolTip) {
    testing::RecordingLog log;
    auto item = itemWithoutHosts(log);
    StatusNotifierItem* sni = item->statusNotifierItem();
    // The tray item exists and keeps its state even when it could not be exported, so what a host
    // would read can be checked here without a bus.
    ASSERT_NE(sni, nullptr);
    EXPECT_FALSE(sni->exported()) << "no bus here";
    item->setIcon(StatusIcon::Template);
    EXPECT_EQ(sni->iconName(), "it.ruvev.roduvera-tray");
    ASSERT_EQ(sni->iconPixmaps().size(), 3);
    for (const SniPixmap& p : sni->iconPixmaps()) {
        // Four bytes a pixel with no padding between rows: a 16 × 16 picture has to be 1024 bytes
        // long.
        EXPECT_EQ(p.bytes.size(), p.width * p.height * 4);
    }
    item->setIcon(StatusIcon::Coloured);
    EXPECT_EQ(sni->iconName(), "it.ruvev.roduvera-tray-on");
    item->setIcon(StatusIcon::None);
    // Name and pictures have to go together: a host may draw from either, so one left behind would
    // keep the old icon on the panel.
    EXPECT_TRUE(sni->iconName().isEmpty());
    EXPECT_TRUE(sni->iconPixmaps().isEmpty());
    item->setToolTip("On — you can close the lid");
    EXPECT_EQ(sni->toolTip(), "On — you can close the lid");
}

TEST_F(QtUi, TrayPixmapsAreArgbInNetworkOrder) {
    QImage image(16, 16, QImage::Format_ARGB32);
    // Four different channel values, so that any swap of bytes shows. On a little-endian machine
    // the same pixel lies in memory as 33 22 11 ff, the reverse of what is expected below.
    image.fill(qRgba(0x11, 0x22, 0x33, 0xff));
    image.setPixel(0, 0, qRgba(0xaa, 0xbb, 0xcc, 0x80));
    const SniPixmaps pixmaps = sniPixmaps(QIcon(QPixmap::fromImage(image)));
    ASSERT_FALSE(pixmaps.empty());
    const SniPixmap& small = pixmaps.front();
    ASSERT_EQ(small.width, 16);
    // Read as unsigned, since 0xff in a signed char would compare as -1.
    const auto* b = reinterpret_cast<const uchar*>(small.bytes.constData());
    // Bytes 4 to 7 are the second pixel, which has the fill colour. Of the half-transparent first
    // pixel only the alpha is checked, because its colours may be rounded when a pixmap stores
    // them multiplied by alpha.
    EXPECT_EQ((std::vector<int>{b[4], b[5], b[6], b[7]}),
              (std::vector<int>{0xff, 0x11, 0x22, 0x33}));
    EXPECT_EQ(b[0], 0x80) << "alpha first";
}

// Where a menu that roduvera pops up itself opens: beside the icon, past the panel, on screen.
TEST_F(QtUi, MenuPlacement) {
    const QRect screen(0, 0, 800, 600);
    const QSize menu(200, 150);
    struct Case {
        const char* name;
        QRect anchor;
        QRect available;
        QPoint expected;
    };
    // The work area tells where the panel is: one starting at y = 28 means a panel on top, and the
    // menu opens at 28. At x = 700 a menu 200 wide would end at 900, so it moves left to 800 − 200
    // = 600. For the bottom panel it ends where the work area does, at 572 − 150 = 422. In the
    // right panel's lower corner 560 + 150 passes the screen's end, so y becomes 600 − 150 = 450.
    // With the whole screen as work area the icon's own edge counts: 2 + 24 = 26.
    const Case cases[] = {
        {"top panel: below the icon", {700, 2, 24, 24}, {0, 28, 800, 572}, {600, 28}},
        {"top panel, icon at the left", {4, 2, 24, 24}, {0, 28, 800, 572}, {4, 28}},
        {"bottom panel: above the icon", {700, 574, 24, 24}, {0, 0, 800, 572}, {600, 422}},
        {"left panel: right of it", {2, 300, 24, 24}, {30, 0, 770, 600}, {30, 300}},
        {"right panel: left of it", {774, 300, 24, 24}, {0, 0, 770, 600}, {570, 300}},
        {"right panel at the bottom: within the screen",
         {774, 560, 24, 24},
         {0, 0, 770, 600},
         {570, 450}},
        {"no work area known: just past the icon", {700, 2, 24, 24}, screen, {600, 26}},
        {"an icon in the corner of a top panel, no work area known",
         {0, 3, 22, 22},
         screen,
         {0, 25}},
        {"an icon halfway down a side of the screen: a side panel",
         {2, 290, 24, 24},
         screen,
         {26, 290}},
        {"a click point in a tall panel", anchorAround({300, 20}), {0, 40, 800, 560}, {288, 40}},
    };
    for (const Case& c : cases) {
        const QPoint at = menuPosition(c.anchor, menu, screen, c.available);
        EXPECT_EQ(at, c.expected) << c.name;
        // These two hold for every case whatever its expected point, so a new row with a wrong
        // expectation is caught as well.
        EXPECT_FALSE(QRect(at, menu).intersects(c.anchor)) << c.name << ": over the icon";
        EXPECT_TRUE(screen.contains(QRect(at, menu))) << c.name << ": off the screen";
    }
}

// The exported menu as a tray host reads it over com.canonical.dbusmenu.

TEST_F(QtUi, TheExportedMenuHasTheItemsWithTheirFlags) {
    QtStatusMenu menu;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [] {});
    MenuItem* line = menu.addItem("Off — your laptop will sleep normally", "", nullptr);
    menu.addSeparator();
    MenuItem* setup = menu.addItem("Finish setup…", "", [] {});
    menu.addItem("Settings…", ",", [] {});
    menu.addItem("Rock & roll_now", "q", [] {});
    toggle->setChecked(true);
    line->setEnabled(false);
    setup->setHidden(true);
    DBusMenuExporter exporter(*menu.menu(), QDBusConnection(QStringLiteral("no-bus")),
                              QStringLiteral("/MenuBar"));
    EXPECT_FALSE(exporter.exported());

    // Parent 0 is the root, a depth of -1 takes in all levels and an empty list of names asks for
    // all properties.
    const DBusMenuLayout root = exporter.layout(0, -1, {});
    EXPECT_EQ(root.properties.value("children-display").toString(), "submenu");
    // The five items and the separator. The hidden item is among them, marked as not visible, so
    // positions here match the order in which the items were added.
    ASSERT_EQ(root.children.size(), 6);
    const auto prop = [&](int i, const char* name) {
        return root.children[i].properties.value(name);
    };
    EXPECT_EQ(prop(0, "label").toString(), "Keep my laptop awake");
    EXPECT_EQ(prop(0, "toggle-type").toString(), "checkmark");
    EXPECT_EQ(prop(0, "toggle-state").toInt(), 1);
    EXPECT_FALSE(prop(1, "enabled").toBool());
    EXPECT_FALSE(prop(1, "toggle-type").isValid()) << "the status line has no check mark";
    EXPECT_EQ(prop(2, "type").toString(), "separator");
    EXPECT_FALSE(prop(3, "visible").toBool());
    EXPECT_EQ(prop(4, "shortcut").value<QList<QStringList>>(),
              (QList<QStringList>{{"Control", ","}}));
    EXPECT_EQ(prop(5, "label").toString(), "Rock & roll__now") << "'_' marks mnemonics there";
    EXPECT_EQ(prop(5, "shortcut").value<QList<QStringList>>(),
              (QList<QStringList>{{"Control", "Q"}}));
    EXPECT_TRUE(exporter.layout(0, 0, {}).children.isEmpty()) << "depth 0: the root alone";
    // Given names, the answer is limited to those properties, so a host asking for the label does
    // not get the check mark too.
    EXPECT_EQ(exporter.properties(root.children[0].id, {"label"}).keys(), QStringList{"label"});
}

TEST_F(QtUi, TheHostsClicksAndOpeningReachTheMenu) {
    QtStatusMenu menu;
    int toggled = 0;
    int opened = 0;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [&] { ++toggled; });
    menu.addItem("Finish setup…", "", [] {})->setHidden(true);
    menu.setOnWillOpen([&] { ++opened; });
    DBusMenuExporter exporter(*menu.menu(), QDBusConnection(QStringLiteral("no-bus")),
                              QStringLiteral("/MenuBar"));
    const DBusMenuLayout root = exporter.layout(0, 1, {});
    // Hosts address items by id, not by position. The hidden item has an id as well, so a click on
    // it can arrive and has to be turned down.
    const int toggleId = root.children[0].id;
    const int hiddenId = root.children[1].id;

    // A host may announce the opening by either way, so both lead to the will-open handler. They
    // are not merged: one of each gives two calls.
    exporter.aboutToShow(0);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(exporter.event(0, "opened"));
    EXPECT_EQ(opened, 2);

    EXPECT_TRUE(exporter.event(toggleId, "clicked"));
    ASSERT_TRUE(spinUntil([&] { return toggled == 1; }));
    toggle->setEnabled(false);
    // The result says whether the id is known, not whether a command ran: disabled, hidden and
    // hovered items all return true, and the unknown id 9999 alone returns false.
    EXPECT_TRUE(exporter.event(toggleId, "clicked"));
    EXPECT_TRUE(exporter.event(hiddenId, "clicked"));
    EXPECT_TRUE(exporter.event(toggleId, "hovered"));
    EXPECT_FALSE(exporter.event(9999, "clicked")) << "no such item";
    // Commands run later from the event loop, so a click wrongly let through would show up only
    // after this wait.
    spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(toggled, 1) << "disabled, hidden and hovered items do nothing";
}

TEST_F(QtUi, ABurstOfChangesIsOneLayoutUpdate) {
    QtStatusMenu menu;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [] {});
    MenuItem* line = menu.addItem("", "", nullptr);
    DBusMenuExporter exporter(*menu.menu(), QDBusConnection(QStringLiteral("no-bus")),
                              QStringLiteral("/MenuBar"));
    std::vector<uint> updates;
    QObject::connect(&exporter, &DBusMenuExporter::layoutUpdated, [&](uint revision, int parent) {
        EXPECT_EQ(parent, 0);
        updates.push_back(revision);
    });
    // Read after the exporter is made, so the items added before it do not count; the changes
    // below are measured from here.
    const uint before = exporter.revision();
    toggle->setChecked(true);
    toggle->setEnabled(false);
    line->setTitle("On — you can close the lid");
    EXPECT_TRUE(updates.empty()) << "sent from the event loop";
    ASSERT_TRUE(spinUntil([&] { return !updates.empty(); }));
    // The first update ends the wait above at once. This one gives a second update for the same
    // burst time to arrive and fail the next check.
    spinUntil([] { return false; }, 30ms);
    EXPECT_EQ(updates, std::vector<uint>{before + 1});
    EXPECT_EQ(exporter.revision(), before + 1);
    // An item added after the exporter was made must be noticed too, and brings an update of its
    // own. The layout then has the two earlier items and this one.
    menu.addItem("Quit roduvera", "q", [] {});
    ASSERT_TRUE(spinUntil([&] { return updates.size() == 2; }));
    EXPECT_EQ(exporter.layout(0, -1, {}).children.size(), 3);
}

// Main queue

TEST_F(QtUi, AsyncFromAnotherThreadRunsOnTheMainThreadInOrder) {
    QtMainQueue queue;
    std::vector<int> order;
    std::atomic<bool> wrongThread = false;
    const auto mainThread = std::this_thread::get_id();
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            // i is copied, since the loop has moved on by the time the task runs. The rest is
            // taken by reference and outlives the tasks, which run in the wait below.
            queue.async([&, i] {
                wrongThread = wrongThread || std::this_thread::get_id() != mainThread;
                order.push_back(i);
            });
        }
    });
    // The main thread is blocked here, so nothing queued can have run on it yet: the three tasks
    // wait together and their order is put to the test. The flag is atomic for the case that one
    // did run on the worker.
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(wrongThread);
}

TEST_F(QtUi, AfterWaitsItsDelay) {
    QtMainQueue queue;
    // Taken before after() is called, so the measured time cannot come out shorter than the delay
    // itself; 5 ms are allowed for a timer that fires early.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ran;
    bool done = false;
    queue.after(120ms, [&] {
        ran = std::chrono::steady_clock::now();
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_GE(ran - start, 115ms);
}

TEST_F(QtUi, EveryRepeatsUntilItsHandleGoes) {
    QtMainQueue queue;
    int ticks = 0;
    auto handle = queue.every(20ms, [&] { ++ticks; });
    ASSERT_TRUE(spinUntil([&] { return ticks >= 3; }));
    // The handle owns the repetition, and letting go of it is the way to stop. The 100 ms that
    // follow would hold about five more ticks of 20 ms.
    handle.reset();
    const int atStop = ticks;
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(ticks, atStop);

    int never = 0;
    // Here the handle goes before the event loop has run once, so not even the first tick may
    // come, though 60 ms would have room for several.
    queue.every(10ms, [&] { ++never; }).reset();
    spinUntil([] { return false; }, 60ms);
    EXPECT_EQ(never, 0);
}

TEST_F(QtUi, NothingQueuedRunsAfterTheQueueIsGone) {
    // Declared outside the queue's scope, so a task that did survive the queue would still write
    // to a live variable and be seen by the check.
    bool ran = false;
    {
        QtMainQueue queue;
        queue.async([&] { ran = true; });
        queue.after(10ms, [&] { ran = true; });
    }
    // Long enough for the 10 ms delay to have ended, so both the posted task and the timed one
    // would have had their turn.
    spinUntil([] { return false; }, 60ms);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace roduvera

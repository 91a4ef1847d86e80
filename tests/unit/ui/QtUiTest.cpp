// The Qt layer of the application under the offscreen platform: alerts, the status menu and its
// items, the stand-in window for a missing tray, the icon looks and the main queue.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <set>
#include <thread>

#include "QtAlerts.h"
#include "QtMainQueue.h"
#include "QtMenuItem.h"
#include "QtStatusBar.h"
#include "QtStatusItem.h"
#include "QtStatusMenu.h"
#include "RecordingLog.h"
#include "StatusIcons.h"
#include "TrayFallbackWindow.h"

namespace roduvera {
namespace {

using namespace std::chrono_literals;

QApplication& app() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

class QtUi : public ::testing::Test {
  protected:
    void SetUp() override { app(); }
    // Runs the event loop until done() or the limit.
    static bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
};

// Alerts

// Answers the alert that runModal() is about to show. The polling timer goes with the alert.
void whenAlertShows(std::function<void(QMessageBox&)> act) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->setParent(box);
            act(*box);
        }
    });
    timer->start();
}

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
        if (b->isVisibleTo(&box))
            out << b->text();
    }
    return out;
}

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
    EXPECT_EQ(answer, 1001);
    EXPECT_EQ(seen, (QStringList{"Open Settings…", "OK"}));
    EXPECT_EQ(text, "Can’t turn on yet");
    EXPECT_EQ(informative, "Power policy refused.");
}

TEST_F(QtUi, ReturnAnswersTheFirstButtonAndEscapeAnswersCancel) {
    QtAlerts alerts;
    whenAlertShows([](QMessageBox& box) { press(box, Qt::Key_Return); });
    EXPECT_EQ(alerts.runModal({"Remove roduvera from your laptop?", "", {"Remove", "Cancel"}}),
              kAlertFirstButtonReturn);

    whenAlertShows([](QMessageBox& box) { press(box, Qt::Key_Escape); });
    EXPECT_EQ(alerts.runModal({"Remove roduvera from your laptop?", "", {"Remove", "Cancel"}}),
              1001);
}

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
    EXPECT_TRUE(actions[1]->isShortcutVisibleInContextMenu());
    EXPECT_TRUE(actions[2]->shortcut().isEmpty());
}

TEST_F(QtUi, ChoosingAnItemRunsItsCommandAfterTheMenuEventAndLeavesTheMarkToTheApp) {
    QtStatusMenu menu;
    int runs = 0;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [&] { ++runs; });
    toggle->setChecked(false);
    QAction* action = menu.menu()->actions().at(0);

    action->trigger();
    EXPECT_EQ(runs, 0) << "the command runs from the event loop, not inside the menu's event";
    EXPECT_FALSE(action->isChecked()) << "the click does not flip the mark";
    ASSERT_TRUE(spinUntil([&] { return runs == 1; }));

    toggle->setChecked(true);
    action->trigger();
    EXPECT_TRUE(action->isChecked());
}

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
    emit menu.menu()->aboutToShow();
    EXPECT_EQ(opened, 1);
}

TEST_F(QtUi, WithoutATrayHostTheCommandsAreInAWindowThatFollowsTheMenu) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen has no tray host";
    testing::RecordingLog log;
    QtStatusBar bar(log);
    auto item = bar.createStatusItem();
    StatusMenu& menu = item->menu();
    int opened = 0;
    int toggled = 0;
    MenuItem* toggle = menu.addItem("Keep my laptop awake", "", [&] { ++toggled; });
    MenuItem* line = menu.addItem("Off — your laptop will sleep normally", "", nullptr);
    menu.addSeparator();
    MenuItem* setup = menu.addItem("Finish setup…", "", [] {});
    menu.setOnWillOpen([&] { ++opened; });
    item->setIcon(StatusIcon::Template);

    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "[roduvera] no system tray is available — showing roduvera’s menu in a small "
              "window instead");
    auto* window = static_cast<QtStatusItem&>(*item).fallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());

    const auto buttons = window->findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "Keep my laptop awake");
    QLabel* status = nullptr;
    for (QLabel* l : window->findChildren<QLabel*>()) {
        if (l->text().startsWith("Off"))
            status = l;
    }
    ASSERT_NE(status, nullptr);

    line->setTitle("On — you can close the lid");
    EXPECT_EQ(status->text(), "On — you can close the lid");
    setup->setHidden(true);
    EXPECT_TRUE(buttons[1]->isHidden());
    toggle->setEnabled(false);
    EXPECT_FALSE(buttons[0]->isEnabled());
    toggle->setEnabled(true);
    buttons[0]->click();
    ASSERT_TRUE(spinUntil([&] { return toggled == 1; }));

    window->activateWindow();
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window, &activate);
    EXPECT_GE(opened, 1) << "coming to the front refreshes like opening the menu";

    // Closing it only sends it to the task bar: it is the way to the commands.
    window->close();
    EXPECT_FALSE(window->isHidden());
}

// Icons

struct Colours {
    int opaque = 0;
    int onColour = 0;
    int grey = 0;
};

Colours colours(const QIcon& icon) {
    Colours c;
    const QImage image = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            if (p.alpha() != 255)
                continue;
            ++c.opaque;
            c.onColour += p.red() == 90 && p.green() == 170 && p.blue() == 255 ? 1 : 0;
            c.grey += p.red() == p.green() && p.green() == p.blue() ? 1 : 0;
        }
    }
    return c;
}

TEST_F(QtUi, TheTwoIconLooks) {
    const QIcon off = StatusIcons::laptop(StatusIcon::Template, Qt::black);
    const QIcon on = StatusIcons::laptop(StatusIcon::Coloured, Qt::black);
    ASSERT_FALSE(off.isNull());
    ASSERT_FALSE(on.isNull());
    EXPECT_TRUE(off.isMask());
    EXPECT_FALSE(on.isMask());
    const Colours o = colours(off);
    const Colours n = colours(on);
    EXPECT_GT(o.opaque, 50) << "a laptop is drawn";
    EXPECT_EQ(o.grey, o.opaque);
    EXPECT_EQ(n.onColour, n.opaque);
    EXPECT_EQ(n.opaque, o.opaque) << "the same shape in both looks";
    EXPECT_TRUE(StatusIcons::laptop(StatusIcon::None, Qt::black).isNull());
    // A tray host that recolours theme icons is given the symbolic icon's name, and only Off.
    EXPECT_EQ(off.name(), "it.ruvev.roduvera-symbolic");
    EXPECT_TRUE(on.name().isEmpty());
    EXPECT_EQ(colours(StatusIcons::laptop(StatusIcon::Template, Qt::white)).grey, o.opaque);
}

// The colour of the picture the fallback window shows for the status item.
std::set<QRgb> shownColours(QtStatusItem& item) {
    std::set<QRgb> out;
    for (QLabel* label : item.fallbackWindow()->findChildren<QLabel*>()) {
        const QPixmap pixmap = label->pixmap();
        if (pixmap.isNull())
            continue;
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) == 255)
                    out.insert(image.pixel(x, y) & 0xffffff);
            }
        }
    }
    return out;
}

TEST_F(QtUi, TheOffLookFollowsThePaletteAndTheOnLookKeepsItsColour) {
    const QPalette before = QApplication::palette();
    testing::RecordingLog log;
    QtStatusBar bar(log);
    auto item = bar.createStatusItem();
    auto& qtItem = static_cast<QtStatusItem&>(*item);
    const auto withText = [](QColor text) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::WindowText, text);
        QApplication::setPalette(palette);
        QCoreApplication::processEvents();
    };

    withText(Qt::black);
    item->setIcon(StatusIcon::Template);
    EXPECT_EQ(shownColours(qtItem), std::set<QRgb>{0x000000});

    // A dark theme: light text, and the icon drawn again without the application asking.
    withText(QColor(0xee, 0xee, 0xee));
    EXPECT_EQ(shownColours(qtItem), std::set<QRgb>{0xeeeeee});

    item->setIcon(StatusIcon::Coloured);
    withText(Qt::black);
    EXPECT_EQ(shownColours(qtItem), std::set<QRgb>{qRgb(90, 170, 255) & 0xffffff});

    QApplication::setPalette(before);
}

TEST_F(QtUi, WithoutATrayHostTheWindowShowsWithTheFirstIconAndTakesEveryLook) {
    testing::RecordingLog log;
    QtStatusBar bar(log);
    auto item = bar.createStatusItem();
    auto& qtItem = static_cast<QtStatusItem&>(*item);
    ASSERT_FALSE(qtItem.inTray()) << "offscreen has no tray host";
    EXPECT_EQ(qtItem.trayIcon(), nullptr);
    TrayFallbackWindow* window = qtItem.fallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible()) << "nothing shows before the item has an icon";

    item->setIcon(StatusIcon::Coloured);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shownColours(qtItem), std::set<QRgb>{qRgb(90, 170, 255) & 0xffffff});

    item->setIcon(StatusIcon::None);
    EXPECT_EQ(qtItem.look(), StatusIcon::None);
    EXPECT_TRUE(shownColours(qtItem).empty()) << "the picture is cleared";
    EXPECT_TRUE(window->isVisible());

    item->setIcon(StatusIcon::Template);
    EXPECT_EQ(shownColours(qtItem).size(), 1u) << "drawn again after being cleared";
}

// Main queue

TEST_F(QtUi, AsyncFromAnotherThreadRunsOnTheMainThreadInOrder) {
    QtMainQueue queue;
    std::vector<int> order;
    std::atomic<bool> wrongThread = false;
    const auto mainThread = std::this_thread::get_id();
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            queue.async([&, i] {
                wrongThread = wrongThread || std::this_thread::get_id() != mainThread;
                order.push_back(i);
            });
        }
    });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(wrongThread);
}

TEST_F(QtUi, AfterWaitsItsDelay) {
    QtMainQueue queue;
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
    handle.reset();
    const int atStop = ticks;
    spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(ticks, atStop);

    int never = 0;
    queue.every(10ms, [&] { ++never; }).reset();
    spinUntil([] { return false; }, 60ms);
    EXPECT_EQ(never, 0);
}

TEST_F(QtUi, NothingQueuedRunsAfterTheQueueIsGone) {
    bool ran = false;
    {
        QtMainQueue queue;
        queue.async([&] { ran = true; });
        queue.after(10ms, [&] { ran = true; });
    }
    spinUntil([] { return false; }, 60ms);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace roduvera

/*
 * Drives the settings window through its widgets and checks both sides of a change: the value
 * stored in an in-memory domain and what the view shows. A click is expected to store and update
 * the rows at once, while the domain's notification waits in a manual queue until a case runs it,
 * so the state before and after the redraw can be told apart. The fixture is built anew for each
 * case; values may be preset first, and show() has to come before view() or window() is used. The
 * parameterized suites repeat this over ways to flip a switch, floors off the step grid and keys.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "GuidedWindow.h"
#include "ManualQueue.h"
#include "MemoryDefaults.h"
#include "RegisteredSettings.h"
#include "SettingsView.h"
#include "SettingsWindowController.h"
#include "Stepper.h"
#include "ToggleSwitch.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

using testing::Flip;
using testing::saveScreenshot;
using testing::settle;
using testing::visibleTexts;
namespace Key = Settings::Key;

// Compared with the labels' full text, so a change of wording in the view has to be made here too.
const QString kIntro = QStringLiteral(
    "When it's on, roduvera keeps your laptop awake even with the lid closed. These settings "
    "fine-tune what happens.");
const QString kWarning = QStringLiteral(
    "Closing the lid blocks cooling. On battery with the lid shut your laptop can get warm — keep "
    "it on a hard, flat surface.");
const QString kDimNote =
    QStringLiteral("Otherwise the screen dims to save power while your laptop stays awake.");

QString floorText(int percent) {
    return QStringLiteral("Stop when the battery reaches %1%").arg(percent);
}

// The settings window over an in-memory domain with the registered defaults, as after launch.
class SettingsWindowTest : public ::testing::Test {
  protected:
    // The controller is built before the defaults are registered, but no window exists until
    // show(), so the first drawing already finds them.
    SettingsWindowTest() : defaults(queue), controller(defaults) {
        testing::registerSettingsDefaults(defaults);
    }

    void show() {
        controller.show();
        settle();
    }
    // Both accessors dereference without a check, and the controller's window is null until the
    // first show().
    SettingsView& view() { return *controller.view(); }
    GuidedWindow& window() { return *controller.window(); }
    // Notifications of the domain, delivered on the main queue.
    void deliver() {
        // The queued notifications run first, then Qt gets to handle the layout and painting they
        // cause.
        queue.runReady();
        settle();
    }

    // The order of these members matters: the domain uses the queue and the controller uses the
    // domain, so each is built after what it needs and destroyed before it.
    testing::ManualQueue queue;
    testing::MemoryDefaults defaults;
    SettingsWindowController controller;
};

TEST_F(SettingsWindowTest, WithNothingStoredShowsTheDefaults) {
    show();
    EXPECT_TRUE(view().screenOffSwitch()->isChecked());
    EXPECT_FALSE(view().allowOnBatterySwitch()->isChecked());
    EXPECT_FALSE(view().floorRow()->isVisible());
    EXPECT_FALSE(view().warningRow()->isVisible());
    EXPECT_TRUE(view().keepOpenSwitch()->isChecked());
    EXPECT_TRUE(view().screenOnOpenRow()->isVisible());
    EXPECT_FALSE(view().screenOnOpenSwitch()->isChecked());
    EXPECT_TRUE(view().screenOnOpenNote()->isVisible());
    // Compares the whole list in order from top to bottom, so an extra, missing or moved label
    // fails. The floor and warning texts are absent because battery use is off by default.
    EXPECT_EQ(visibleTexts(view()),
              QStringList({kIntro, "When you close the lid", "Turn the screen off",
                           "Keep going on battery power", "When the lid is open",
                           "Also keep my laptop awake", "Keep the screen on too", kDimNote}));
    // Drawing the defaults must only read them; a write here would turn defaults into stored
    // choices.
    EXPECT_EQ(defaults.writes, 0);
    EXPECT_EQ(window().size(), QSize(400, 430));
    saveScreenshot(window(), "settings-defaults");
}

TEST_F(SettingsWindowTest, AToggleWritesAtOnceAndTheDomainTellsItsObservers) {
    show();
    int notified = 0;
    auto observation = defaults.observe([&] { ++notified; });

    view().allowOnBatterySwitch()->click();
    EXPECT_TRUE(defaults.boolForKey(Key::allowOnBattery));
    // boolForKey() can also answer from the registered defaults, so the stored map is read
    // directly to prove that the click wrote the value.
    EXPECT_EQ(std::get<bool>(defaults.stored.at(Key::allowOnBattery)), true);
    EXPECT_EQ(defaults.writes, 1);
    // The rows appear with the click, before any notification arrives.
    EXPECT_TRUE(view().floorRow()->isVisible());
    EXPECT_TRUE(view().warningRow()->isVisible());
    EXPECT_EQ(view().floorLabel()->text(), floorText(20));

    // The observer hears of the change only once the queue runs, and one write gives one call.
    deliver();
    EXPECT_EQ(notified, 1);

    view().screenOffSwitch()->click();
    EXPECT_FALSE(defaults.boolForKey(Key::screenOffOnLidClose));
    deliver();
    EXPECT_EQ(notified, 2);
    EXPECT_FALSE(view().screenOffSwitch()->isChecked());
}

struct SwitchCase {
    const char* what;
    // A getter of the view paired with the key it edits lets one test body serve all the switches.
    ToggleSwitch* (SettingsView::*get)() const;
    const std::string* key;
};

const SwitchCase kSwitches[] = {
    {"screenOff", &SettingsView::screenOffSwitch, &Key::screenOffOnLidClose},
    {"allowOnBattery", &SettingsView::allowOnBatterySwitch, &Key::allowOnBattery},
    {"keepOpen", &SettingsView::keepOpenSwitch, &Key::keepAwakeLidOpen},
    {"screenOnOpen", &SettingsView::screenOnOpenSwitch, &Key::keepScreenOnLidOpen},
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.what;
}

class SettingsSwitchFlips : public SettingsWindowTest,
                            public ::testing::WithParamInterface<std::tuple<SwitchCase, Flip>> {};

// However a switch is flipped, the change is stored once, at once, and the switch shows what
// is stored, also after the domain's notification has been redrawn.
TEST_P(SettingsSwitchFlips, StoreTheChangeOnceAndShowIt) {
    const auto& [c, way] = GetParam();
    show();
    ToggleSwitch& toggle = *(view().*c.get)();
    // Taken from the domain rather than assumed, since some switches start on and others off:
    // screenOff starts true, so its first flip must store false.
    const bool before = defaults.boolForKey(*c.key);
    ASSERT_EQ(toggle.isChecked(), before);

    testing::flip(toggle, way);
    // Stops here if the key is missing, because at() on the next line would throw.
    ASSERT_TRUE(defaults.stored.count(*c.key)) << "nothing stored";
    EXPECT_EQ(std::get<bool>(defaults.stored.at(*c.key)), !before);
    EXPECT_EQ(defaults.writes, 1);
    EXPECT_EQ(toggle.isChecked(), !before);

    // The redraw sets the switch from the stored value. If that were taken for a user's flip, the
    // count would rise to 2.
    deliver();
    EXPECT_EQ(defaults.writes, 1) << "the redraw stored again";
    EXPECT_EQ(toggle.isChecked(), !before);

    // Flipping back must store the starting value explicitly, as a second write, even though it
    // equals the registered default.
    testing::flip(toggle, way);
    EXPECT_EQ(std::get<bool>(defaults.stored.at(*c.key)), before);
    EXPECT_EQ(defaults.writes, 2);
    EXPECT_EQ(toggle.isChecked(), before);
}

// Four switches times four ways give 16 cases, with names such as screenOff_mouseClick.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsSwitchFlips,
                         ::testing::Combine(::testing::ValuesIn(kSwitches),
                                            ::testing::ValuesIn(testing::kEveryFlip)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).what) + "_" +
                                    testing::flipName(std::get<1>(info.param));
                         });

TEST_F(SettingsWindowTest, BatteryOnShowsTheStepperAndTheWarning) {
    show();
    view().allowOnBatterySwitch()->click();
    settle();
    const QStringList texts = visibleTexts(view());
    EXPECT_TRUE(texts.contains(floorText(20)));
    EXPECT_TRUE(texts.contains(kWarning));
    // indexOf() gives -1 for a missing text, which would pass as "earlier"; the contains checks
    // above rule that out for the floor text.
    EXPECT_LT(texts.indexOf(floorText(20)), texts.indexOf(kWarning));
    EXPECT_LT(texts.indexOf("Keep going on battery power"), texts.indexOf(floorText(20)));
    // Every row fits the fixed window without scrolling.
    auto* scroll = view().findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    saveScreenshot(window(), "settings-battery");
}

TEST_F(SettingsWindowTest, TheStepperMovesInFivesBetweenTenAndNinety) {
    show();
    view().allowOnBatterySwitch()->click();
    Stepper* stepper = view().floorStepper();

    // From the default of 20 the clicks give 15 and 10, and the further ones must leave 10 stored
    // and shown.
    for (int expected : {15, 10, 10, 10}) {
        stepper->downButton()->click();
        EXPECT_EQ(defaults.integerForKey(Key::batteryFloorPercent), expected);
        EXPECT_EQ(view().floorLabel()->text(), floorText(expected));
    }
    EXPECT_FALSE(stepper->downButton()->isEnabled());

    int expected = 10;
    // Going from 10 to 90 in fives takes 16 clicks, so the last four of the 20 press against the
    // upper limit.
    for (int i = 0; i < 20; ++i) {
        stepper->upButton()->click();
        expected = std::min(expected + 5, 90);
        // Asserts rather than expects, so one wrong step ends the loop instead of failing again on
        // each later click.
        ASSERT_EQ(defaults.integerForKey(Key::batteryFloorPercent), expected);
        ASSERT_EQ(view().floorLabel()->text(), floorText(expected));
    }
    EXPECT_EQ(expected, 90);
    EXPECT_FALSE(stepper->upButton()->isEnabled());
    deliver();
    EXPECT_EQ(view().floorLabel()->text(), floorText(90));
}

// Both results start from the stored value; the down step doesn't follow on from the up step.
struct OffGridCase {
    long long stored;
    long long afterUp;
    long long afterDown;
};

void PrintTo(const OffGridCase& c, std::ostream* os) {
    *os << "stored " << c.stored;
}

class SettingsOffGridFloor : public SettingsWindowTest,
                             public ::testing::WithParamInterface<OffGridCase> {};

// A floor written outside the window is shown as it is; the first step brings it onto the grid
// within the range, never further out.
TEST_P(SettingsOffGridFloor, StepsOntoTheGrid) {
    const OffGridCase& c = GetParam();
    // Battery use is preset on so that the floor row is part of the first drawing.
    defaults.preset(Key::allowOnBattery, true);
    defaults.preset(Key::batteryFloorPercent, c.stored);
    show();
    EXPECT_EQ(view().floorLabel()->text(), floorText(static_cast<int>(c.stored)));

    view().floorStepper()->upButton()->click();
    EXPECT_EQ(defaults.integerForKey(Key::batteryFloorPercent), c.afterUp);

    // Puts the starting value back after the up step; redraw() makes the view take it over without
    // waiting for a notification.
    defaults.preset(Key::batteryFloorPercent, c.stored);
    view().redraw();
    view().floorStepper()->downButton()->click();
    EXPECT_EQ(defaults.integerForKey(Key::batteryFloorPercent), c.afterDown);
}

// 23 lies between steps and goes to 25 or 20. 95 is above the range, so up leaves it alone and
// down gives 90. -5 is below it, so up jumps straight to 10 and down leaves it alone.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsOffGridFloor,
                         ::testing::Values(OffGridCase{23, 25, 20}, OffGridCase{7, 10, 7},
                                           OffGridCase{95, 95, 90}, OffGridCase{-5, 10, -5},
                                           OffGridCase{100, 100, 90}, OffGridCase{90, 90, 85},
                                           OffGridCase{10, 15, 10}),
                         [](const auto& info) {
                             // Test names can't hold a minus sign, so -5 becomes minus5 while 23
                             // becomes stored23.
                             const long long v = info.param.stored;
                             return (v < 0 ? "minus" : "stored") + std::to_string(std::llabs(v));
                         });

TEST_F(SettingsWindowTest, HidingRowsKeepsTheirValues) {
    // The opposite of the registered default, so a value lost while the row is hidden would show
    // up as false.
    defaults.preset(Key::keepScreenOnLidOpen, true);
    show();
    EXPECT_TRUE(view().screenOnOpenSwitch()->isChecked());

    view().keepOpenSwitch()->click();
    EXPECT_FALSE(view().screenOnOpenRow()->isVisible());
    EXPECT_FALSE(view().screenOnOpenNote()->isVisible());
    EXPECT_FALSE(visibleTexts(view()).contains("Keep the screen on too"));
    EXPECT_TRUE(defaults.boolForKey(Key::keepScreenOnLidOpen));
    saveScreenshot(window(), "settings-lid-open-off");

    view().keepOpenSwitch()->click();
    EXPECT_TRUE(view().screenOnOpenRow()->isVisible());
    EXPECT_TRUE(view().screenOnOpenSwitch()->isChecked());

    // Battery on, one step from 20 to 25, battery off again: the row goes but 25 must stay stored.
    view().allowOnBatterySwitch()->click();
    view().floorStepper()->upButton()->click();
    view().allowOnBatterySwitch()->click();
    EXPECT_FALSE(view().floorRow()->isVisible());
    EXPECT_EQ(defaults.integerForKey(Key::batteryFloorPercent), 25);
}

TEST_F(SettingsWindowTest, RedrawsForChangesMadeElsewhere) {
    show();
    defaults.setBool(Key::allowOnBattery, true);
    defaults.setInteger(Key::batteryFloorPercent, 45);
    defaults.setBool(Key::keepAwakeLidOpen, false);
    // Counted after the three outside writes, so any increase during deliver() comes from the
    // redraw.
    const int writes = defaults.writes;
    deliver();
    EXPECT_EQ(defaults.writes, writes) << "showing what is stored stored something";
    EXPECT_TRUE(view().allowOnBatterySwitch()->isChecked());
    EXPECT_TRUE(view().floorRow()->isVisible());
    EXPECT_EQ(view().floorLabel()->text(), floorText(45));
    EXPECT_FALSE(view().screenOnOpenRow()->isVisible());

    // The whole domain removed (uninstall): back to the registered defaults.
    defaults.removePersistentDomain();
    deliver();
    EXPECT_EQ(defaults.writes, writes);
    // The view now shows registered values only, and drawing them must not store them again.
    EXPECT_TRUE(defaults.stored.empty());
    EXPECT_FALSE(view().allowOnBatterySwitch()->isChecked());
    EXPECT_FALSE(view().floorRow()->isVisible());
    EXPECT_TRUE(view().keepOpenSwitch()->isChecked());
    EXPECT_TRUE(view().screenOnOpenRow()->isVisible());
}

// Closed from the keyboard whichever control has the focus; other keys leave it open.
struct SettingsKeyCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool closes;
};

class SettingsWindowKeys : public SettingsWindowTest,
                           public ::testing::WithParamInterface<SettingsKeyCase> {};

TEST_P(SettingsWindowKeys, CloseTheWindowAndShowBringsTheSameOneBack) {
    show();
    // The window is made active first so that the switch can take the keyboard focus.
    QApplication::setActiveWindow(&window());
    view().allowOnBatterySwitch()->setFocus();
    settle();
    // The key goes to the focused control rather than straight to the window, so closing has to
    // work from there as well.
    QWidget* target = window().focusWidget() != nullptr ? window().focusWidget() : &window();
    QTest::keyClick(target, GetParam().key, GetParam().modifiers);
    settle();
    EXPECT_EQ(window().isVisible(), !GetParam().closes);
    EXPECT_TRUE(defaults.stored.empty()) << "the key changed no setting";

    // The same address after the second show() means the window was kept and shown again, not
    // rebuilt. For the keys that don't close, this also covers show() on an open window.
    GuidedWindow* before = &window();
    show();
    EXPECT_EQ(&window(), before);
    EXPECT_TRUE(window().isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsWindowKeys,
    ::testing::Values(SettingsKeyCase{"Escape", Qt::Key_Escape, Qt::NoModifier, true},
                      SettingsKeyCase{"CtrlW", Qt::Key_W, Qt::ControlModifier, true},
                      SettingsKeyCase{"PlainW", Qt::Key_W, Qt::NoModifier, false},
                      SettingsKeyCase{"CtrlQ", Qt::Key_Q, Qt::ControlModifier, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsWindowTest, CloseTakesTheWindowOffTheScreen) {
    controller.close();  // before the first show: nothing to close
    EXPECT_EQ(controller.window(), nullptr);
    show();
    controller.close();
    settle();
    // The controller still holds the window after close(), so it can be asked whether it is
    // visible.
    EXPECT_FALSE(window().isVisible());
}

TEST_F(SettingsWindowTest, NoRedrawAfterTheWindowIsGone) {
    {
        // Uses a controller of its own, destroyed at the end of the block while the change's
        // notification still waits in the queue. The fixture's controller is never shown here.
        SettingsWindowController shortLived(defaults);
        shortLived.show();
        defaults.setBool(Key::allowOnBattery, true);
    }
    // The notification for the view that is gone arrives now and must find nobody.
    queue.runReady();
    // An empty queue shows that the late notification was run and queued nothing further.
    EXPECT_EQ(queue.pending(), 0u);
}

}  // namespace
}  // namespace roduvera

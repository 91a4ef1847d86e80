/*
 * Checks the two faces of the onboarding window, one asking the user to enable the helper and one
 * saying that all is set, and what leads from the first to the second. The fixture hands the
 * controller two callbacks, one that answers with helperEnabled and one that counts requests to
 * open the login items; tests set the flag, then click or press keys. The helper is asked at the
 * first show and at each click on the check button, but not at later shows, and the counters prove
 * it.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>

#include "GuidedWindow.h"
#include "OnboardingView.h"
#include "OnboardingWindowController.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

using testing::pressKey;
using testing::saveScreenshot;
using testing::settle;
using testing::visibleButton;
using testing::visibleButtons;
using testing::visibleTexts;

// These strings are compared exactly with what the window shows, down to dashes and curly quotes,
// so a change of wording in the view has to be repeated here.
const QString kWelcome = QStringLiteral("Welcome to roduvera");
const QString kTagline = QStringLiteral("Keep your laptop awake — even with the lid closed.");
const QString kAllSet = QStringLiteral("You're all set");
const QString kAllSetHint =
    QStringLiteral("Click the laptop in your panel, then “Keep my laptop awake.”");
const QString kOneStep = QStringLiteral("One quick step");
const QString kOneStepBody =
    QStringLiteral("Allow roduvera to run in the background so it can keep your laptop awake.");
const QString kFind = QStringLiteral(
    "Find roduvera under “Allow in the Background,” switch it on, then click below.");
const QString kStillOff = QStringLiteral(
    "Hmm — I don’t see it enabled yet. Make sure the roduvera switch is on under “Allow in the "
    "Background,” then try again.");
const QString kOpenLoginItems = QStringLiteral("Open Login Items…");
const QString kTurnedOn = QStringLiteral("I’ve turned it on");

// The helper's state as the callbacks see it, and how often they were asked.
class OnboardingWindowTest : public ::testing::Test {
  protected:
    void show() {
        // The callbacks read the fixture's members when they run, so a test can change
        // helperEnabled after showing and the next check sees it.
        controller.show(
            [this] {
                ++enabledChecks;
                return helperEnabled;
            },
            [this] { ++loginItemsOpened; });
        settle();
    }
    GuidedWindow& window() { return *controller.window(); }
    void click(const QString& title) {
        QAbstractButton* button = visibleButton(window(), title);
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // line.
        ASSERT_NE(button, nullptr) << title.toStdString();
        button->click();
        settle();
    }

    OnboardingWindowController controller;
    bool helperEnabled = false;
    int enabledChecks = 0;
    int loginItemsOpened = 0;
};

TEST_F(OnboardingWindowTest, OpensOnAllSetWhenTheHelperIsAlreadyEnabled) {
    helperEnabled = true;
    show();
    EXPECT_EQ(enabledChecks, 1);
    EXPECT_EQ(visibleTexts(window()), QStringList({kWelcome, kTagline, kAllSet, kAllSetHint}));
    EXPECT_EQ(visibleButtons(window()), QStringList({"Get Started"}));
    EXPECT_TRUE(controller.view()->state().enabled);
    EXPECT_EQ(window().width(), 380);
    saveScreenshot(window(), "onboarding-all-set");
}

TEST_F(OnboardingWindowTest, OpensOnOneQuickStepWithoutTheNote) {
    show();
    EXPECT_EQ(enabledChecks, 1);
    EXPECT_EQ(visibleTexts(window()),
              QStringList({kWelcome, kTagline, kOneStep, kOneStepBody, kFind}));
    EXPECT_EQ(visibleButtons(window()), QStringList({kOpenLoginItems, kTurnedOn, "Skip for now"}));
    // The note needs a check that failed after a click. The check made by the first show finds the
    // helper off too, yet must not bring it up.
    EXPECT_FALSE(controller.view()->state().stillOff);
    saveScreenshot(window(), "onboarding-one-quick-step");
}

TEST_F(OnboardingWindowTest, TheCheckShowsTheNoteWhileOffThenSwitchesToAllSet) {
    show();
    // Measured before the note appears, to show that the window grows to make room for it.
    const int heightWithoutNote = window().height();
    click(kTurnedOn);
    EXPECT_EQ(enabledChecks, 2);
    EXPECT_TRUE(controller.view()->state().stillOff);
    EXPECT_EQ(visibleTexts(window()).last(), kStillOff);
    EXPECT_GT(window().height(), heightWithoutNote);
    saveScreenshot(window(), "onboarding-still-off");

    click(kTurnedOn);  // still off: nothing visible changes
    EXPECT_EQ(enabledChecks, 3);
    EXPECT_EQ(visibleTexts(window()).last(), kStillOff);

    helperEnabled = true;
    click(kTurnedOn);
    // One check from the first show, two from clicks that found the helper off and one from the
    // click that found it on. The count is still 4 after reopening, because the all set face asks
    // nothing more.
    EXPECT_EQ(enabledChecks, 4);
    EXPECT_TRUE(controller.view()->state().enabled);
    EXPECT_FALSE(controller.view()->state().stillOff);
    EXPECT_FALSE(visibleTexts(window()).contains(kStillOff));
    EXPECT_EQ(visibleButtons(window()), QStringList({"Get Started"}));

    // Nothing leads back from all set, even when the helper is switched off again.
    helperEnabled = false;
    controller.window()->close();
    show();
    EXPECT_TRUE(controller.view()->state().enabled);
    EXPECT_EQ(enabledChecks, 4);
}

TEST_F(OnboardingWindowTest, AHelperEnabledMeanwhileChangesNothingUntilTheClick) {
    show();
    helperEnabled = true;
    settle();
    // Neither handling events nor a second show asks the helper again, so the count stays at 1
    // although the flag is now true.
    show();
    EXPECT_EQ(enabledChecks, 1);
    EXPECT_FALSE(controller.view()->state().enabled);
    EXPECT_EQ(visibleButtons(window()).last(), "Skip for now");
}

TEST_F(OnboardingWindowTest, OpenLoginItemsOncePerClick) {
    show();
    click(kOpenLoginItems);
    click(kOpenLoginItems);
    EXPECT_EQ(loginItemsOpened, 2);
    EXPECT_EQ(enabledChecks, 1);
    EXPECT_TRUE(window().isVisible());
}

class OnboardingCloseButton : public OnboardingWindowTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(OnboardingCloseButton, ReturnAndTheLastButtonOnlyCloseTheWindow) {
    helperEnabled = GetParam();
    const QString title = GetParam() ? "Get Started" : "Skip for now";
    show();
    QAbstractButton* last = visibleButton(window(), title);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(qobject_cast<QPushButton*>(last)->isDefault());

    // The window is closed once by key and once by click. A single check over both rounds shows
    // that neither way of closing, nor the show between them, asks the helper.
    pressKey(window(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(window().isVisible());

    show();
    click(title);
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(enabledChecks, 1);
    EXPECT_EQ(loginItemsOpened, 0);
    EXPECT_EQ(controller.view()->state().enabled, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Onboarding, OnboardingCloseButton, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AllSet" : "OneQuickStep"; });

TEST_F(OnboardingWindowTest, ReturnWithTheFocusElsewhereStillRunsTheLastButton) {
    show();
    // In a plain QDialog, a focused auto-default button would take Return for itself. Here the
    // last button must still run, so the window closes and the login items are not opened.
    visibleButton(window(), kOpenLoginItems)->setFocus();
    settle();
    pressKey(window(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(loginItemsOpened, 0);
}

TEST_F(OnboardingWindowTest, ALaterShowKeepsFaceNotePositionAndTheFirstCallbacks) {
    show();
    click(kTurnedOn);
    window().move(70, 30);
    settle();
    // Read back after settling instead of assuming 70, 30, since the window system may place the
    // window elsewhere.
    const QPoint where = window().pos();
    window().close();

    int otherChecks = 0;
    int otherOpens = 0;
    // This second pair must be ignored. Its check answers true, so if it were used, the click on
    // the check button below would switch to all set and raise otherChecks.
    controller.show(
        [&] {
            ++otherChecks;
            return true;
        },
        [&] { ++otherOpens; });
    settle();
    EXPECT_EQ(window().pos(), where);
    EXPECT_TRUE(controller.view()->state().stillOff);
    EXPECT_EQ(visibleTexts(window()).last(), kStillOff);
    EXPECT_EQ(enabledChecks, 2);

    click(kOpenLoginItems);
    click(kTurnedOn);
    EXPECT_EQ(loginItemsOpened, 1);
    // Two checks came before the reopening, from the first show and the first click; the third is
    // the click just made, answered by the first callbacks.
    EXPECT_EQ(enabledChecks, 3);
    EXPECT_EQ(otherChecks, 0);
    EXPECT_EQ(otherOpens, 0);
}

}  // namespace
}  // namespace roduvera

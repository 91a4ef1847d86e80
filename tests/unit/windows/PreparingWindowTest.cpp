/*
 * Tests the window that is shown while the helper starts, with a waiting face, a failed face and a
 * face that asks for an installation from the package. The controller's show calls set values in
 * its model, the view picks the face from those values, and buttons and keys run the model's
 * callbacks. The fixture fills the callbacks with ones that log their names, so most input tests
 * compare that log with the expected calls. Parameterised suites cover faces, clicks, keys and the
 * title bar's close; single tests cover sequences of shows, redraws and replaced callbacks.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QSpontaneKeyEvent>
#include <QWindow>
#include <functional>
#include <string>
#include <vector>

#include "GuidedWindow.h"
#include "PreparingView.h"
#include "PreparingWindowController.h"
#include "Spinner.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

using testing::pressKey;
using testing::saveScreenshot;
using testing::settle;
using testing::visibleButton;
using testing::visibleButtons;
using testing::visibleTexts;
using Face = PreparingView::Face;

const QString kWaitingTitle = QStringLiteral("Getting roduvera ready…");
const QString kWaitingBody = QStringLiteral("This usually takes a few seconds.");
const QString kFailedTitle = QStringLiteral("roduvera couldn’t start its helper");
const QString kFailedBody = QStringLiteral(
    "Give it a few seconds and try again. If it keeps happening, switch roduvera off and back on "
    "in Login Items.");
const QString kMoveTitle = QStringLiteral("Install roduvera from its package");
// Expected after showFailedNeedsMove(true); without the argument, the body is kMoveElsewhere.
const QString kMoveDiskImage = QStringLiteral(
    "roduvera is running from the disk image, and it can’t work from there — the system won’t "
    "let it start the small background helper it needs.\n\nInstall roduvera from its package, "
    "then open it from your desktop’s menu.");
const QString kMoveElsewhere = QStringLiteral(
    "roduvera can only start its background helper when it is installed from its "
    "package.\n\nQuit roduvera, install it from its package, then open it from your desktop’s "
    "menu.");

// A controller whose four callbacks write their names into a log.
class PreparingWindowTest : public ::testing::Test {
  protected:
    PreparingWindowTest() {
        // The model is there before any window is, so the callbacks can be set ahead of the first
        // show.
        PreparingModel& m = controller.model();
        m.onRetry = [this] { calls.push_back("retry"); };
        m.onOpenLoginItems = [this] { calls.push_back("openLoginItems"); };
        m.onCancel = [this] { calls.push_back("cancel"); };
        m.onOpenApplications = [this] { calls.push_back("openApplications"); };
    }

    // Dereferences unchecked, so a show must come first: the controller's window pointer is null
    // until then.
    GuidedWindow& window() { return *controller.window(); }

    PreparingWindowController controller;
    std::vector<std::string> calls;
};

// One show call and what it must lead to. Texts and buttons are compared as whole lists in order,
// so an extra or misplaced entry fails as well as a missing one. The name serves both the test's
// name and the screenshot's.
struct FaceCase {
    std::string name;
    std::function<void(PreparingWindowController&)> show;
    Face face;
    QStringList texts;
    QStringList buttons;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the type. Without it, a failure would print the case as raw bytes.
void PrintTo(const FaceCase& c, std::ostream* os) {
    *os << c.name;
}

class PreparingFaces : public PreparingWindowTest,
                       public ::testing::WithParamInterface<FaceCase> {};

TEST_P(PreparingFaces, ShowsTheFaceWithItsTexts) {
    const FaceCase& c = GetParam();
    c.show(controller);
    settle();
    EXPECT_EQ(controller.view()->face(), c.face);
    EXPECT_EQ(visibleTexts(window()), c.texts);
    EXPECT_EQ(visibleButtons(window()), c.buttons);
    EXPECT_EQ(window().width(), 380);
    EXPECT_EQ(window().windowTitle(), "roduvera");
    saveScreenshot(window(), QString::fromStdString("preparing-" + c.name));
}

// The face that asks for an installation appears twice because its body depends on the disk image
// flag, while its title and buttons do not. The empty button list of the waiting face demands that
// no button is visible there.
INSTANTIATE_TEST_SUITE_P(Preparing, PreparingFaces,
                         ::testing::Values(FaceCase{"waiting",
                                                    [](auto& c) { c.showPreparing(); },
                                                    Face::Waiting,
                                                    {kWaitingTitle, kWaitingBody},
                                                    {}},
                                           FaceCase{"failed",
                                                    [](auto& c) { c.showFailed(); },
                                                    Face::Failed,
                                                    {kFailedTitle, kFailedBody},
                                                    {"Open Login Items…", "Try Again", "Cancel"}},
                                           FaceCase{"needs-move",
                                                    [](auto& c) { c.showFailedNeedsMove(); },
                                                    Face::NeedsMove,
                                                    {kMoveTitle, kMoveElsewhere},
                                                    {"Open roduvera’s Website", "Quit"}},
                                           FaceCase{"needs-move-disk-image",
                                                    [](auto& c) { c.showFailedNeedsMove(true); },
                                                    Face::NeedsMove,
                                                    {kMoveTitle, kMoveDiskImage},
                                                    {"Open roduvera’s Website", "Quit"}}),
                         [](const auto& info) {
                             // gtest allows no hyphens in parameter names, but the screenshot
                             // names use them, so needs-move-disk-image becomes
                             // needs_move_disk_image here.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(PreparingWindowTest, TheWaitingFaceSpinsAndOnlyIt) {
    controller.showPreparing();
    // Looked up once and used again after the face changes: the spinner must survive the switch
    // and merely stop, so that it costs nothing while out of view.
    Spinner* spinner = controller.view()->findChild<Spinner*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(spinner->isSpinning());
    controller.showFailed();
    EXPECT_FALSE(spinner->isSpinning());
}

TEST_F(PreparingWindowTest, ShowSequencesFollowTheLastCall) {
    controller.showFailedNeedsMove(true);
    EXPECT_TRUE(visibleTexts(window()).contains(kMoveDiskImage));

    // needsMove outranks failed when both are set, so showFailed() has to clear it; otherwise the
    // previous face would stay.
    controller.showFailed();
    EXPECT_EQ(controller.view()->face(), Face::Failed);
    EXPECT_TRUE(controller.model().onDiskImage());  // kept, unseen

    // The default argument writes false again.
    controller.showFailedNeedsMove();
    EXPECT_EQ(visibleTexts(window()), QStringList({kMoveTitle, kMoveElsewhere}));

    // Going back to waiting clears needsMove and failed, as either would select another face, but
    // leaves the disk image flag alone. That flag only matters to the body text of the face that
    // asks for an installation.
    controller.showFailedNeedsMove(true);
    controller.showPreparing();
    EXPECT_EQ(controller.view()->face(), Face::Waiting);
    EXPECT_TRUE(controller.model().onDiskImage());
    EXPECT_FALSE(controller.model().failed());
    EXPECT_FALSE(controller.model().needsMove());
}

TEST_F(PreparingWindowTest, AShowSwitchesTheFaceInPlaceAndTheHeightFollows) {
    controller.showPreparing();
    window().move(60, 40);
    settle();
    // Taken after settling, because the window system may not grant exactly 60, 40. The
    // comparisons below then measure only what the change of face does.
    const QPoint where = window().pos();
    const int waitingHeight = window().height();

    controller.showFailed();
    settle();
    EXPECT_EQ(window().pos(), where);
    EXPECT_GT(window().height(), waitingHeight);
    const int failedHeight = window().height();

    controller.showPreparing();
    settle();
    EXPECT_EQ(window().pos(), where);
    // The window must shrink back to the exact earlier height, not just grow when a face needs
    // more room.
    EXPECT_EQ(window().height(), waitingHeight);
    EXPECT_NE(failedHeight, waitingHeight);
    // Nothing is cut off: the content fits the window exactly.
    EXPECT_EQ(controller.view()->height(), window().height());
}

TEST_F(PreparingWindowTest, CloseBeforeAnyShowAndRepeatedCloseAreHarmless) {
    // Closing must not create the window as a side effect, so the pointer is still null
    // afterwards.
    controller.close();
    EXPECT_EQ(controller.window(), nullptr);
    controller.showFailed();
    controller.close();
    controller.close();
    EXPECT_FALSE(window().isVisible());
    // The model keeps its values while hidden.
    EXPECT_TRUE(controller.model().failed());
    // A closed window can be shown again; closing it twice must not have used it up.
    controller.showFailed();
    EXPECT_TRUE(window().isVisible());
}

TEST_F(PreparingWindowTest, AssigningTheModelRedrawsTheFaceEvenWithTheSameValue) {
    controller.showPreparing();
    // Written straight to the model with no show call, so the visible window has to change its
    // face by itself.
    controller.model().setNeedsMove(true);
    EXPECT_EQ(controller.view()->face(), Face::NeedsMove);
    EXPECT_EQ(visibleButtons(window()), QStringList({"Open roduvera’s Website", "Quit"}));

    int redraws = 0;
    QObject::connect(controller.view(), &PreparingView::redrawn, [&] { ++redraws; });
    // Both assignments repeat the value already held, true for needsMove and false for failed, and
    // still count as two redraws. Skipping equal values in the setters would break this.
    controller.model().setNeedsMove(true);
    controller.model().setFailed(false);
    EXPECT_EQ(redraws, 2);
    // needsMove wins over failed.
    controller.model().setFailed(true);
    EXPECT_EQ(controller.view()->face(), Face::NeedsMove);
}

// One button, found by its visible title, and the single log entry that its click must leave.
struct ClickCase {
    std::string name;
    std::function<void(PreparingWindowController&)> show;
    QString button;
    std::string callback;
};

void PrintTo(const ClickCase& c, std::ostream* os) {
    *os << c.name;
}

class PreparingClicks : public PreparingWindowTest,
                        public ::testing::WithParamInterface<ClickCase> {};

TEST_P(PreparingClicks, EachButtonRunsItsCallbackOnce) {
    GetParam().show(controller);
    QAbstractButton* button = visibleButton(window(), GetParam().button);
    ASSERT_NE(button, nullptr);
    button->click();
    // Comparing the whole log proves that the callback ran exactly once and that no other one ran
    // with it.
    EXPECT_EQ(calls, std::vector<std::string>{GetParam().callback});
    // The view changes nothing itself.
    EXPECT_TRUE(window().isVisible());
}

// Covers the three buttons of the failed face and the two of the face that asks for an
// installation. Quit has no callback of its own: it runs onCancel, just as Cancel does, so both
// log the same name.
INSTANTIATE_TEST_SUITE_P(
    Preparing, PreparingClicks,
    ::testing::Values(ClickCase{"OpenLoginItems", [](auto& c) { c.showFailed(); },
                                "Open Login Items…", "openLoginItems"},
                      ClickCase{"TryAgain", [](auto& c) { c.showFailed(); }, "Try Again", "retry"},
                      ClickCase{"Cancel", [](auto& c) { c.showFailed(); }, "Cancel", "cancel"},
                      ClickCase{"OpenApplications", [](auto& c) { c.showFailedNeedsMove(); },
                                "Open roduvera’s Website", "openApplications"},
                      ClickCase{"Quit", [](auto& c) { c.showFailedNeedsMove(true); }, "Quit",
                                "cancel"}),
    [](const auto& info) { return info.param.name; });

// Here the expected calls are a list rather than one name, because a key may rightly do nothing;
// an empty list demands an empty log.
struct KeyCase {
    std::string name;
    std::function<void(PreparingWindowController&)> show;
    int key;
    std::vector<std::string> calls;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class PreparingKeys : public PreparingWindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PreparingKeys, ReturnAndEscape) {
    // Through the faces first, so buttons of other faces exist but are off screen.
    controller.showFailed();
    controller.showFailedNeedsMove();
    GetParam().show(controller);
    settle();
    pressKey(window(), GetParam().key);
    // In the waiting case, Return must leave the log empty. A default button left active from one
    // of the earlier faces would show up here as retry or cancel.
    EXPECT_EQ(calls, GetParam().calls);
}

// Qt reports the main Return key and the keypad's Enter as different keys, so the failed face is
// tried with both. Return follows the face's default button, Try Again in one and Quit in the
// other, while Escape is cancel in all three faces.
INSTANTIATE_TEST_SUITE_P(
    Preparing, PreparingKeys,
    ::testing::Values(
        KeyCase{
            "ReturnInFailedIsTryAgain", [](auto& c) { c.showFailed(); }, Qt::Key_Return, {"retry"}},
        KeyCase{
            "EnterInFailedIsTryAgain", [](auto& c) { c.showFailed(); }, Qt::Key_Enter, {"retry"}},
        KeyCase{
            "EscapeInFailedIsCancel", [](auto& c) { c.showFailed(); }, Qt::Key_Escape, {"cancel"}},
        KeyCase{"ReturnInNeedsMoveIsQuit",
                [](auto& c) { c.showFailedNeedsMove(); },
                Qt::Key_Return,
                {"cancel"}},
        KeyCase{"EscapeInNeedsMoveIsQuit",
                [](auto& c) { c.showFailedNeedsMove(); },
                Qt::Key_Escape,
                {"cancel"}},
        KeyCase{
            "ReturnInWaitingDoesNothing", [](auto& c) { c.showPreparing(); }, Qt::Key_Return, {}},
        // A wait must have a way out, even with no button to press.
        KeyCase{"EscapeInWaitingIsCancel",
                [](auto& c) { c.showPreparing(); },
                Qt::Key_Escape,
                {"cancel"}}),
    [](const auto& info) { return info.param.name; });

struct CloseCase {
    std::string name;
    std::function<void(PreparingWindowController&)> show;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class PreparingClose : public PreparingWindowTest,
                       public ::testing::WithParamInterface<CloseCase> {};

// The title bar's close button is the face's cancel choice; whether the window goes is the
// owner's decision, through that choice.
TEST_P(PreparingClose, TheTitleBarsCloseIsTheCancelChoice) {
    GetParam().show(controller);
    settle();
    // Without this hint the title bar might offer no close button, and the request sent below
    // would stand for something the user cannot do.
    EXPECT_TRUE(window().windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QCloseEvent request;
    QSpontaneKeyEvent::setSpontaneous(&request);
    // Sent to the QWindow behind the widget, which is where a request from the window system
    // arrives. Qt then passes it on to the widget as a spontaneous close, which sets it apart from
    // a close made by the program.
    QApplication::sendEvent(window().windowHandle(), &request);
    settle();
    EXPECT_EQ(calls, std::vector<std::string>{"cancel"});
    EXPECT_TRUE(window().isVisible()) << "the owner closes it";

    // Now the owner decides to close. The controller's close() runs from inside the handling of
    // the request and must really hide the window instead of being turned into another cancel.
    controller.model().onCancel = [this] { controller.close(); };
    QCloseEvent again;
    QSpontaneKeyEvent::setSpontaneous(&again);
    QApplication::sendEvent(window().windowHandle(), &again);
    settle();
    EXPECT_FALSE(window().isVisible());
}

INSTANTIATE_TEST_SUITE_P(Preparing, PreparingClose,
                         ::testing::Values(CloseCase{"Waiting", [](auto& c) { c.showPreparing(); }},
                                           CloseCase{"Failed", [](auto& c) { c.showFailed(); }},
                                           CloseCase{"NeedsMove",
                                                     [](auto& c) { c.showFailedNeedsMove(); }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PreparingWindowTest, ReturnRunsTheDefaultButtonWhateverHasTheFocus) {
    controller.showFailed();
    settle();
    QAbstractButton* other = visibleButton(window(), "Open Login Items…");
    other->setFocus();
    settle();
    // Proves that the focus really moved. If it had stayed elsewhere, the test could pass without
    // trying Return against a focused button that is not the default.
    ASSERT_EQ(window().focusWidget(), other);
    pressKey(window(), Qt::Key_Return);
    EXPECT_EQ(calls, std::vector<std::string>{"retry"});
}

TEST_F(PreparingWindowTest, ACallbackReplacedWhileShownTakesEffectAtTheNextClick) {
    controller.showFailed();
    QAbstractButton* cancel = visibleButton(window(), "Cancel");
    cancel->click();
    // The click must look the callback up in the model each time rather than keep the one present
    // when the face was drawn. The first click logs the old callback; the second click and Escape
    // both log the new one, which makes three entries.
    controller.model().onCancel = [this] { calls.push_back("new cancel"); };
    cancel->click();
    pressKey(window(), Qt::Key_Escape);
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "new cancel", "new cancel"}));
}

TEST_F(PreparingWindowTest, ACallbackMayReplaceItselfWhileRunning) {
    controller.showFailed();
    controller.model().onRetry = [this] {
        // The running callback overwrites the very slot it was called from, then uses its captured
        // pointer again to log "first". The call therefore has to run from a copy, or the capture
        // would be destroyed halfway through. The second click finds the replacement.
        controller.model().onRetry = [this] { calls.push_back("second"); };
        calls.push_back("first");
    };
    QAbstractButton* retry = visibleButton(window(), "Try Again");
    retry->click();
    retry->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(PreparingWindowDefaults, WithNoCallbacksEveryButtonDoesNothing) {
    // Built without the fixture, whose constructor would fill in the callbacks.
    PreparingWindowController controller;
    controller.showFailed();
    for (const QString& title : visibleButtons(*controller.window())) {
        visibleButton(*controller.window(), title)->click();
    }
    // Emptied callbacks are as harmless as the defaults.
    controller.model().onOpenApplications = nullptr;
    // An empty std::function throws when it is called, so the code that runs a callback has to
    // test for one first. Both buttons of the next face, and Return through its default button,
    // lead to these two emptied callbacks.
    controller.model().onCancel = nullptr;
    controller.showFailedNeedsMove();
    for (const QString& title : visibleButtons(*controller.window())) {
        visibleButton(*controller.window(), title)->click();
    }
    pressKey(*controller.window(), Qt::Key_Return);
    EXPECT_TRUE(controller.window()->isVisible());
}

TEST(PreparingModelObservation, EveryAssignmentTellsTheObserver) {
    PreparingModel model;
    int told = 0;
    // The model is used alone here, with neither controller nor view, so the count comes straight
    // from its setters: one call for each of the three assignments.
    model.setObserver([&] { ++told; });
    model.setFailed(false);  // the value already held
    model.setNeedsMove(false);
    model.setOnDiskImage(true);
    EXPECT_EQ(told, 3);
    // The callbacks are plain members assigned directly, not through a setter, so the observer
    // hears nothing and the count stays at 3.
    model.onRetry = [] {};  // callbacks redraw nothing
    EXPECT_EQ(told, 3);
    EXPECT_TRUE(model.onDiskImage());
}

}  // namespace
}  // namespace roduvera

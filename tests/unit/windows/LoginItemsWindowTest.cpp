/*
 * Drives the login items window through its controller over a fake registration, and checks that
 * the switch follows the registration rather than the click. The fixture shows the window and
 * settles; a flip then reaches the fake as a recorded request, and the fake's answer, immediate or
 * held back, decides what the switch ends up showing. Other tests cover waiting for the window to
 * close and the reading taken at every show.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include "FakeBackgroundRegistration.h"
#include "GuidedWindow.h"
#include "LoginItemsView.h"
#include "LoginItemsWindowController.h"
#include "ToggleSwitch.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

using testing::Flip;
using testing::saveScreenshot;
using testing::settle;
using testing::visibleTexts;

class LoginItemsWindowTest : public ::testing::Test {
  protected:
    void show() {
        controller.show();
        settle();
    }
    // Dereferences the view and its switch unchecked, so the tests call show() before they use it.
    ToggleSwitch& toggle() { return *controller.view()->roduveraSwitch(); }

    // Declared before the controller that is built from it. Members are destroyed in reverse
    // order, so the registration outlives the controller.
    testing::FakeBackgroundRegistration registration;
    LoginItemsWindowController controller{registration};
};

class LoginItemsWindowTestAccepts : public LoginItemsWindowTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_F(LoginItemsWindowTest, ListsRoduveraUnderAllowInTheBackground) {
    show();
    EXPECT_EQ(controller.window()->windowTitle(), "Login Items");
    EXPECT_EQ(visibleTexts(*controller.window()),
              QStringList({"Allow in the Background", "roduvera"}));
    EXPECT_FALSE(toggle().isChecked());
    EXPECT_EQ(registration.refreshes, 1);
    saveScreenshot(*controller.window(), "login-items-off");
}

TEST_F(LoginItemsWindowTest, WaitingReturnsAtOnceWhenNotShownAndOnceTheWindowIsClosed) {
    QElapsedTimer clock;
    clock.start();
    controller.waitUntilClosed();
    EXPECT_LT(clock.elapsed(), 100) << "nothing to wait for before the first show";

    show();
    // Has to be scheduled before the blocking wait, which must keep handling events for the timer
    // to fire. The clock restarts after the timer does, so 250 ms leaves slack below the timer's
    // 300.
    QTimer::singleShot(300, controller.window(), [this] { controller.window()->close(); });
    clock.restart();
    controller.waitUntilClosed();
    EXPECT_GE(clock.elapsed(), 250) << "returned while the window was still open";
    EXPECT_FALSE(controller.window()->isVisible());
}

TEST_F(LoginItemsWindowTest, TheSwitchRegistersAndUnregisters) {
    show();
    toggle().click();
    settle();
    EXPECT_EQ(registration.requests, std::vector<bool>{true});
    EXPECT_TRUE(registration.on);
    EXPECT_TRUE(toggle().isChecked());
    saveScreenshot(*controller.window(), "login-items-on");

    toggle().click();
    settle();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(registration.requests, (std::vector<bool>{true, false}));
    EXPECT_FALSE(registration.on);
    EXPECT_FALSE(toggle().isChecked());
}

TEST_F(LoginItemsWindowTest, ARefusedChangeShowsTheRegistrationAsItIs) {
    registration.accepts = false;
    show();
    toggle().click();
    settle();
    EXPECT_EQ(registration.requests, std::vector<bool>{true});
    EXPECT_FALSE(toggle().isChecked());
}

// An administrator may be asked meanwhile: the switch shows the flip and is out of reach until
// the system has answered, a fresh reading arriving in between does not flip it back, and then
// it shows what the registration is.
TEST_P(LoginItemsWindowTestAccepts, WhileAChangeIsUnderWayTheSwitchWaitsForItsAnswer) {
    registration.accepts = GetParam();
    // Holds the answer back until releaseOne(), which opens the interval the checks in between
    // look at.
    registration.holdCalls = true;
    show();
    toggle().click();
    settle();
    EXPECT_TRUE(toggle().isChecked());
    EXPECT_FALSE(toggle().isEnabled());
    controller.show();  // reads the registration again meanwhile
    settle();
    EXPECT_TRUE(toggle().isChecked());
    EXPECT_FALSE(toggle().isEnabled());
    // The disabled switch must swallow this click; otherwise the fake would record a second
    // request.
    toggle().click();
    settle();
    EXPECT_EQ(registration.requests, std::vector<bool>{true}) << "no second change meanwhile";

    registration.releaseOne();
    settle();
    EXPECT_EQ(toggle().isChecked(), GetParam());
    EXPECT_TRUE(toggle().isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Answers, LoginItemsWindowTestAccepts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Accepted" : "Refused"; });

class LoginItemsSwitchFlips : public LoginItemsWindowTest,
                              public ::testing::WithParamInterface<std::tuple<Flip, bool>> {};

// However the switch is flipped, the registration is asked once per flip, and the switch then
// shows what the registration really is: the new state when it took, the old one when refused.
TEST_P(LoginItemsSwitchFlips, AskTheRegistrationOnceAndShowItsState) {
    const auto [way, accepts] = GetParam();
    registration.accepts = accepts;
    show();

    testing::flip(toggle(), way);
    settle();
    EXPECT_EQ(registration.requests, std::vector<bool>{true});
    EXPECT_EQ(registration.on, accepts);
    EXPECT_EQ(toggle().isChecked(), accepts);

    // The second flip asks for the opposite of what the switch shows. If the first was accepted,
    // the switch is on and the requests read true, false; if refused, it is still off and they
    // read true, true. Either way the registration ends up off.
    testing::flip(toggle(), way);
    settle();
    EXPECT_EQ(registration.requests, (std::vector<bool>{true, !accepts}));
    EXPECT_FALSE(registration.on);
    EXPECT_EQ(toggle().isChecked(), false);
}

INSTANTIATE_TEST_SUITE_P(LoginItems, LoginItemsSwitchFlips,
                         ::testing::Combine(::testing::ValuesIn(testing::kEveryFlip),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // Parameter names must be unique and made of letters, digits and
                             // underscores, so the way of flipping and the answer are joined with
                             // an underscore.
                             return std::string(testing::flipName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_accepted" : "_refused");
                         });

TEST_F(LoginItemsWindowTest, EveryShowReadsTheRegistrationAgain) {
    show();
    registration.on = true;  // changed elsewhere meanwhile
    controller.window()->close();
    show();
    EXPECT_TRUE(toggle().isChecked());
    show();  // also when already on screen
    // One reading for the first show, one for the reopening and one for the show on a visible
    // window. The reading that turned the switch on must not go back to the registration as a
    // request, so the request list stays empty.
    EXPECT_EQ(registration.refreshes, 3);
    EXPECT_TRUE(registration.requests.empty());
}

}  // namespace
}  // namespace roduvera

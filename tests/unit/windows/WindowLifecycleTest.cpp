// What every window of the application shares: built once on the first show, brought back
// unchanged and where the user left it, activated on every show, with its own title and
// window buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QSpontaneKeyEvent>
#include <QWindow>
#include <functional>
#include <memory>
#include <string>

#include "FakeBackgroundRegistration.h"
#include "GuidedWindow.h"
#include "LoginItemsWindowController.h"
#include "ManualQueue.h"
#include "MemoryDefaults.h"
#include "OnboardingWindowController.h"
#include "PreparingWindowController.h"
#include "RegisteredSettings.h"
#include "SettingsWindowController.h"
#include "WidgetTesting.h"

namespace roduvera {
namespace {

using testing::settle;

// One window controller behind a uniform face.
struct Subject {
    std::function<void()> show;
    std::function<GuidedWindow*()> window;
    std::function<void()> close;  // as the user or the application closes it
};

struct Case {
    std::string name;
    QString title;
    bool closeButton;
    // Whether the desktop's close request hides the window by itself; the preparing window
    // leaves that to its owner, whose cancel choice it is.
    bool closeHides;
    std::function<Subject(testing::ManualQueue&, testing::MemoryDefaults&,
                          testing::FakeBackgroundRegistration&, std::shared_ptr<void>&)>
        make;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

template <typename Controller>
std::shared_ptr<Controller> keep(std::shared_ptr<void>& owner, std::shared_ptr<Controller> c) {
    owner = c;
    return c;
}

const Case kCases[] = {
    {"Preparing", "roduvera", true, false,
     [](auto&, auto&, auto&, std::shared_ptr<void>& owner) {
         auto c = keep(owner, std::make_shared<PreparingWindowController>());
         return Subject{[c] { c->showPreparing(); }, [c] { return c->window(); },
                        [c] { c->close(); }};
     }},
    {"Onboarding", "Welcome to roduvera", true, true,
     [](auto&, auto&, auto&, std::shared_ptr<void>& owner) {
         auto c = keep(owner, std::make_shared<OnboardingWindowController>());
         return Subject{[c] { c->show([] { return false; }, [] {}); }, [c] { return c->window(); },
                        [c] { c->window()->close(); }};
     }},
    {"Settings", "roduvera Settings", true, true,
     [](auto&, testing::MemoryDefaults& defaults, auto&, std::shared_ptr<void>& owner) {
         auto c = keep(owner, std::make_shared<SettingsWindowController>(defaults));
         return Subject{[c] { c->show(); }, [c] { return c->window(); },
                        [c] { c->window()->close(); }};
     }},
    {"LoginItems", "Login Items", true, true,
     [](auto&, auto&, testing::FakeBackgroundRegistration& registration,
        std::shared_ptr<void>& owner) {
         auto c = keep(owner, std::make_shared<LoginItemsWindowController>(registration));
         return Subject{[c] { c->show(); }, [c] { return c->window(); },
                        [c] { c->window()->close(); }};
     }},
};

class WindowLifecycle : public ::testing::TestWithParam<Case> {
  protected:
    WindowLifecycle() : defaults(queue) {
        testing::registerSettingsDefaults(defaults);
        subject = GetParam().make(queue, defaults, registration, owner);
    }

    testing::ManualQueue queue;
    testing::MemoryDefaults defaults;
    testing::FakeBackgroundRegistration registration;
    std::shared_ptr<void> owner;
    Subject subject;
};

TEST_P(WindowLifecycle, NoWindowBeforeTheFirstShow) {
    EXPECT_EQ(subject.window(), nullptr);
}

TEST_P(WindowLifecycle, TwoShowsMakeOneWindow) {
    const int before = QApplication::topLevelWidgets().size();
    subject.show();
    GuidedWindow* first = subject.window();
    subject.show();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(subject.window(), first);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), before + 1);
    EXPECT_TRUE(first->isVisible());
}

TEST_P(WindowLifecycle, TitleAndWindowButtons) {
    subject.show();
    GuidedWindow* w = subject.window();
    EXPECT_EQ(w->windowTitle(), GetParam().title);
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_EQ(flags.testFlag(Qt::WindowCloseButtonHint), GetParam().closeButton);
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Not resizable.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
}

TEST_P(WindowLifecycle, FirstShowCentresOnTheScreen) {
    subject.show();
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    const QPoint centre = subject.window()->geometry().center();
    // Within the window frame's few pixels, which are known only once the window is shown.
    EXPECT_LE(std::abs(centre.x() - area.center().x()), 3);
    EXPECT_LE(std::abs(centre.y() - area.center().y()), 3);
}

TEST_P(WindowLifecycle, CloseThenShowBringsTheSameWindowBackWhereItWas) {
    subject.show();
    GuidedWindow* w = subject.window();
    w->move(137, 91);
    settle();
    const QPoint where = w->pos();
    subject.close();
    settle();
    EXPECT_FALSE(w->isVisible());
    subject.show();
    settle();
    EXPECT_EQ(subject.window(), w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->pos(), where);
}

TEST_P(WindowLifecycle, EveryShowActivatesTheWindow) {
    subject.show();
    settle();
    EXPECT_EQ(QApplication::activeWindow(), subject.window());

    QWidget other;
    other.setWindowTitle("other");
    other.show();
    other.activateWindow();
    settle();
    ASSERT_EQ(QApplication::activeWindow(), &other);

    subject.show();  // already on screen
    settle();
    EXPECT_EQ(QApplication::activeWindow(), subject.window());
}

// What the window manager's close request does: hides a window whose close button closes it,
// and nothing by itself to the others.
TEST_P(WindowLifecycle, TheDesktopClosesOnlyWindowsWhoseCloseButtonCloses) {
    subject.show();
    settle();
    QCloseEvent request;
    QSpontaneKeyEvent::setSpontaneous(&request);
    QApplication::sendEvent(subject.window()->windowHandle(), &request);
    settle();
    EXPECT_EQ(subject.window()->isVisible(), !GetParam().closeHides);
    EXPECT_NE(subject.window(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowLifecycle, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace roduvera

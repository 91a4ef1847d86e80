// The helper's registration as the application core drives it: only steps the user takes may
// have the desktop ask for an administrator's password, and while the system takes its time
// over a registration call (a prompt nobody has answered yet) the menu and the command line
// are still served.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CaseName.h"
#include "Harness.h"

namespace roduvera::testing {
namespace {

using Method = HelperCall::Method;
using Call = std::pair<std::string, Interaction>;
using namespace std::chrono_literals;

const Call kRegisterQuietly{"register", Interaction::none};
const Call kUnregisterQuietly{"unregister", Interaction::none};
const Call kUnregisterAsking{"unregister", Interaction::allowed};

struct StepCase {
    const char* what;
    // Sets the machine up before the launch; then, launched, takes the step.
    std::function<void(Harness&)> arrange;
    std::function<void(Harness&)> step;
    std::vector<Call> calls;  // every registration call since the launch began
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.what;
}

class RegistrationSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(RegistrationSteps, AskForAPasswordOnlyWhereTheUserTookTheStep) {
    const StepCase& c = GetParam();
    Harness h;
    c.arrange(h);
    h.launch();
    c.step(h);
    h.queue.advance(10min);
    EXPECT_EQ(h.services.interactions, c.calls);
}

void unregistered(Harness& h) {
    h.services.currentStatus = ServiceStatus::notRegistered;
    h.services.statusAfterRegister = ServiceStatus::requiresApproval;
}

void nothing(Harness&) {}

std::vector<Call> reloads(int rounds) {
    std::vector<Call> calls;
    for (int i = 0; i < rounds; ++i) {
        calls.push_back(kUnregisterQuietly);
        calls.push_back(kRegisterQuietly);
    }
    return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RegistrationSteps,
    ::testing::Values(
        // The launch registers a helper that is not registered yet, but never asks.
        StepCase{"launch registering the helper", unregistered, nothing, {kRegisterQuietly}},
        StepCase{
            "launch of an approved helper", [](Harness& h) { h.approvedBefore(); }, nothing, {}},
        // Turning on before the setup registers quietly and leaves the asking to onboarding's
        // way, the Login Items switch.
        StepCase{"turning on before the setup",
                 unregistered,
                 [](Harness& h) {
                     h.services.currentStatus = ServiceStatus::notRegistered;
                     h.app->turnOn([](bool, const std::string&) {});
                     h.queue.runReady();
                 },
                 {kRegisterQuietly, kRegisterQuietly}},
        StepCase{"recovery's three rounds",
                 [](Harness& h) {
                     h.approvedBefore();
                     h.answerSleepRequests(busError());
                 },
                 [](Harness& h) { h.armNow(); }, reloads(3)},
        StepCase{"warm-up's three rounds",
                 [](Harness& h) {
                     h.approvedBefore();
                     h.helper.responder = [](const HelperCall&) { return busError(); };
                 },
                 nothing, reloads(3)},
        StepCase{"uninstall",
                 [](Harness& h) { h.approvedBefore(); },
                 [](Harness& h) { h.choose("Uninstall roduvera…"); },
                 {kUnregisterAsking}}),
    [](const auto& info) { return caseName(info); });

// A launch whose registration the system is slow to answer: the command line's turn-on waits
// for the launch rather than being told the application cannot host the helper, and is
// answered once keep-awake is on.
TEST(RegistrationOutstanding, AtLaunchATurnOnWaitsForTheLaunchAndIsAnsweredOnceOn) {
    Harness h;
    h.approvedBefore();
    h.services.currentStatus = ServiceStatus::notRegistered;
    h.services.holdCalls = true;
    h.launch();
    ASSERT_EQ(h.services.held.size(), 1u);

    std::optional<std::pair<bool, std::string>> answer;
    h.app->turnOn([&answer](bool on, const std::string& reason) { answer.emplace(on, reason); });
    h.queue.runReady();
    EXPECT_FALSE(answer.has_value());
    EXPECT_FALSE(h.app->isOn());
    EXPECT_EQ(h.armRequests(), 0u);

    h.services.releaseOne();
    h.queue.runReady();
    EXPECT_EQ(h.armRequests(), 1u);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::make_pair(true, std::string()));
    EXPECT_EQ(h.statusLine().title, "On — you can close the lid");
}

// Uninstall's unregistration waits for an administrator: meanwhile the menu opens and shows
// its commands inert, the command line is answered, and the outcome comes with the system's
// answer.
TEST(RegistrationOutstanding, DuringUninstallTheMenuAndTheCommandLineAreServed) {
    Harness h;
    h.approvedBefore();
    h.launch();
    h.armNow();
    ASSERT_TRUE(h.app->armed());
    h.services.holdCalls = true;

    h.choose("Uninstall roduvera…");
    ASSERT_EQ(h.services.held.size(), 1u);
    EXPECT_EQ(h.alerts.shown.size(), 1u) << "only the confirmation so far";
    EXPECT_EQ(h.shell.terminations, 0);

    h.openMenu();
    EXPECT_FALSE(h.toggle().enabled);
    EXPECT_EQ(h.statusBar.item->icon, StatusIcon::Template);
    std::optional<std::string> refused;
    h.app->turnOn([&refused](bool, const std::string& reason) { refused = reason; });
    EXPECT_EQ(refused, "roduvera removed");
    EXPECT_FALSE(h.app->isOn());

    h.services.releaseOne();
    h.queue.runReady();
    ASSERT_EQ(h.alerts.shown.size(), 2u);
    EXPECT_EQ(h.alerts.shown[1].message, "roduvera removed");
    EXPECT_EQ(h.defaults.removals, 1);
    EXPECT_EQ(h.shell.terminations, 1);
}

// A recovery round's registration waits: the menu says the helper is being reconnected, and
// the attempts wait for the registration's answer, then pause as always.
TEST(RegistrationOutstanding, DuringARecoveryRoundTheMenuIsServedAndTheAttemptsWait) {
    Harness h;
    h.approvedBefore();
    h.answerSleepRequests(busError());
    h.launch();
    h.services.holdCalls = true;
    h.armNow();
    ASSERT_TRUE(h.app->isRecovering());
    h.queue.advance(5s);
    EXPECT_EQ(h.armRequests(), 1u) << "no attempt before the round's registration is answered";

    h.openMenu();
    EXPECT_EQ(h.statusLine().title, "Reconnecting roduvera’s helper…");
    EXPECT_FALSE(h.toggle().enabled);

    h.services.releaseOne();  // unregister
    h.queue.runReady();
    h.services.releaseOne();  // register
    h.queue.runReady();
    h.queue.advance(599ms);
    EXPECT_EQ(h.armRequests(), 1u);
    h.queue.advance(1ms);
    EXPECT_EQ(h.armRequests(), 2u);
}

}  // namespace
}  // namespace roduvera::testing

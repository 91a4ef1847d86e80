#include "HelperRecovery.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "InstallLocation.h"
#include "LaunchHistory.h"
#include "PreparingModel.h"
#include "roduvera/BuildConfig.h"

namespace roduvera {

namespace {

using LaunchHistory::kHelperApprovedOnce;

// However the helper behaves, recovery ends by then with its failure face.
constexpr std::chrono::minutes kRecoveryLimit{2};

// Answers to the command line where the menu shows a window instead of an alert.
const std::string kHelperFailed = "roduvera couldn’t start its helper";

const std::string kRecoveryStarts = "[roduvera] helper unreachable — reconnecting";
const std::string kWarmUpStarts =
    "[roduvera] approved helper unreachable at launch — warming up in the background";
const std::string kWarmedUp = "[roduvera] helper warmed up and ready";
const std::string kRecoveryTimedOut =
    "[roduvera] the helper did not answer within 2 minutes — giving up";
// Why a warm-up probe failed, as the schedule of attempts sees it.
const std::string kProbeFailed = "the helper did not answer its version request";

std::string reconnectRoundLine(int roundsLeft) {
    return "[roduvera] reconnect round (" + std::to_string(roundsLeft) +
           " remaining) — reload + poll";
}

}  // namespace

HelperRecovery::HelperRecovery(const Parts& parts)
    : mainQueue_(parts.mainQueue),
      log_(parts.log),
      defaults_(parts.defaults),
      executable_(parts.executable),
      shell_(parts.shell),
      helperClient_(parts.helperClient),
      preparingWindow_(parts.preparingWindow),
      loginItemsWindow_(parts.loginItemsWindow),
      arming_(parts.arming),
      refreshItems_(parts.refreshItems),
      recovery_(parts.mainQueue, parts.helperManager, parts.helperClient),
      warmUp_(parts.mainQueue, parts.helperManager, parts.helperClient) {}

void HelperRecovery::prepareAndRecover() {
    PreparingModel& model = preparingWindow_.model();
    model.onRetry = lifetime_.guard(*this, [](HelperRecovery& self) {
        self.preparingWindow_.close();
        self.arming_.arm();
    });
    model.onOpenLoginItems =
        lifetime_.guard(*this, [](HelperRecovery& self) { self.loginItemsWindow_.show(); });
    model.onOpenApplications = [&shell = shell_] { shell.openUrl(std::string(build::kHomepage)); };
    // Also the window's Escape and its close button, in every face.
    model.onCancel = lifetime_.guard(
        *this, [](HelperRecovery& self) { self.arming_.cancelRecovery(kHelperFailed); });

    preparingWindow_.showPreparing();
    refreshItems_();
    log_.line(kRecoveryStarts);
    // A helper that takes every call and answers none would keep the window waiting for the
    // whole schedule, its time-out times 72: the wait ends by this bound, as if the attempts
    // had run out.
    const std::uint64_t serial = ++recoverySerial_;
    mainQueue_.after(kRecoveryLimit, lifetime_.guard(*this, [serial](HelperRecovery& self) {
        if (self.arming_.isRecovering() && self.recoverySerial_ == serial) {
            self.log_.line(kRecoveryTimedOut, Log::Priority::warning);
            self.arming_.endRecovery(HelperError::unreachable(kRecoveryTimedOut));
        }
    }));
    // The attempts are the arming request itself.
    recovery_.start(HelperRetry::Steps{
        .wanted = [this] { return arming_.isRecovering(); },
        .attempt =
            [this](HelperRetry::Answer answer) {
                helperClient_.setDisableSleep(
                    true, [this, answer = std::move(answer)](std::optional<HelperError> error) {
                        if (!error && !arming_.isRecovering()) {
                            arming_.giveBackLateArming();  // cancelled or given up meanwhile
                        }
                        answer(error);
                    });
            },
        .outcome = [this](const std::optional<HelperError>& error) { arming_.endRecovery(error); },
        .roundBegins = [this](int roundsLeft) { log_.line(reconnectRoundLine(roundsLeft)); },
    });
}

std::string HelperRecovery::showFailed() {
    const bool mustMove = InstallLocation::cannotHostHelper(executable_);
    if (mustMove) {
        preparingWindow_.showFailedNeedsMove();
    } else {
        preparingWindow_.showFailed();
    }
    return mustMove ? kMustMove : kHelperFailed;
}

void HelperRecovery::warmUpHelperIfStale() {
    if (!defaults_.boolForKey(kHelperApprovedOnce)) {
        return;
    }
    helperClient_.probeReachable(lifetime_.guard(*this, [](HelperRecovery& self, bool reachable) {
        if (reachable || !self.arming_.isIdle()) {
            return;
        }
        self.log_.line(kWarmUpStarts);
        self.startWarmUp();
    }));
}

void HelperRecovery::startWarmUp() {
    // The attempts only ask for the helper's version, and a helper that answers is ready; the
    // last probe of the last round ends the warm-up silently.
    warmUp_.start(HelperRetry::Steps{
        .wanted = [this] { return arming_.isIdle(); },
        .attempt =
            [this](HelperRetry::Answer answer) {
                helperClient_.probeReachable([answer = std::move(answer)](bool reachable) {
                    answer(reachable ? std::nullopt
                                     : std::optional(HelperError::unreachable(kProbeFailed)));
                });
            },
        .outcome =
            [this](const std::optional<HelperError>& error) {
                if (!error) {
                    log_.line(kWarmedUp);
                }
            },
    });
}

void HelperRecovery::showMustInstallAndQuit() {
    PreparingModel& model = preparingWindow_.model();
    model.onOpenApplications = [&shell = shell_] { shell.openUrl(std::string(build::kHomepage)); };
    model.onCancel = lifetime_.guard(*this, [](HelperRecovery& self) { self.shell_.terminate(); });
    preparingWindow_.showFailedNeedsMove(InstallLocation::isOnDiskImage(executable_));
}

}  // namespace roduvera

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ArmingController.h"
#include "DefaultsStore.h"
#include "ExecutableLocation.h"
#include "HelperClient.h"
#include "HelperManager.h"
#include "HelperRetry.h"
#include "Lifetime.h"
#include "Log.h"
#include "MainQueue.h"
#include "Ui.h"
#include "Windows.h"

namespace roduvera {

// Bringing an unreachable helper up: recovery, which shows the preparing window and keeps
// asking the helper to arm until it does, refuses or the attempts run out; the warm-up at
// launch, which probes a helper approved before without any window; and the must-install
// screen of a program run from where the helper does not serve it. Recovery reports to the
// arming controller, which owns the state it runs in. Main thread only.
class HelperRecovery {
  public:
    // What the command line is told where the menu would show the must-install face.
    static inline const std::string kMustMove = "Install roduvera from its package";

    struct Parts {
        MainQueue& mainQueue;
        Log& log;
        DefaultsStore& defaults;
        ExecutableLocation& executable;
        AppShell& shell;
        HelperManager& helperManager;
        HelperClient& helperClient;
        PreparingWindowPort& preparingWindow;
        LoginItemsWindowPort& loginItemsWindow;
        ArmingController& arming;
        // Redraws the status menu.
        std::function<void()> refreshItems;
    };

    explicit HelperRecovery(const Parts& parts);
    HelperRecovery(const HelperRecovery&) = delete;
    HelperRecovery& operator=(const HelperRecovery&) = delete;

    // The arming controller has just entered recovering.
    void prepareAndRecover();
    // The attempts ran out: the preparing window's failure face. Returns what the command line
    // is told.
    std::string showFailed();
    // The last step of a launch: a helper approved before that does not answer is warmed up
    // in the background.
    void warmUpHelperIfStale();
    void showMustInstallAndQuit();

  private:
    void startWarmUp();

    MainQueue& mainQueue_;
    Log& log_;
    DefaultsStore& defaults_;
    ExecutableLocation& executable_;
    AppShell& shell_;
    HelperClient& helperClient_;
    PreparingWindowPort& preparingWindow_;
    LoginItemsWindowPort& loginItemsWindow_;
    ArmingController& arming_;
    std::function<void()> refreshItems_;
    // Tells recoveries apart, for the bound on each one's length.
    std::uint64_t recoverySerial_ = 0;
    // Both schedules are this object's own and end with it, so their steps hold it directly.
    HelperRetry recovery_;
    HelperRetry warmUp_;
    Lifetime lifetime_;
};

}  // namespace roduvera

#pragma once

#include <functional>
#include <memory>

#include "Lifetime.h"
#include "Log.h"
#include "Subscription.h"
#include "ThermalSource.h"

namespace roduvera {

// Reports each evaluation that finds the machine serious (2) or critical (3).
class ThermalGuard {
  public:
    ThermalGuard(ThermalSource& source, Log& log);

    void start();
    void stop();
    // Evaluates the current state once more, as start() does. The owner calls it when
    // keep-awake has just turned on: a machine that is already hot and stays hot sends no
    // change, so it would otherwise stay on.
    void reevaluate();

    std::function<void()> onOverheat;

  private:
    void evaluate();

    ThermalSource& source_;
    Log& log_;
    std::unique_ptr<Subscription> obs_;
    Lifetime lifetime_;  // for the observer's callback
};

}  // namespace roduvera

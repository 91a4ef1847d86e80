#pragma once

#include <functional>
#include <memory>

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

    std::function<void()> onOverheat;

  private:
    void evaluate();

    ThermalSource& source_;
    Log& log_;
    std::unique_ptr<Subscription> obs_;
    std::shared_ptr<ThermalGuard*> self_;  // weak anchor for the observer's callback
};

}  // namespace roduvera

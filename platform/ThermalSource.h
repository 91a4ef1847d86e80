#pragma once

#include <functional>
#include <memory>

#include "Subscription.h"

namespace roduvera {

// The machine's thermal state: 0 nominal, 1 fair, 2 serious, 3 critical.
class ThermalSource {
  public:
    virtual ~ThermalSource() = default;
    virtual int state() = 0;
    // onChange runs on the main thread after each change of state.
    virtual std::unique_ptr<Subscription> observe(std::function<void()> onChange) = 0;
};

}  // namespace roduvera

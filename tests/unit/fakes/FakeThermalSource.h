#pragma once

#include <functional>
#include <memory>

#include "Observers.h"
#include "ThermalSource.h"

namespace roduvera::testing {

class FakeThermalSource final : public ThermalSource {
  public:
    int state() override { return level; }
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override {
        return observers.add(std::move(onChange));
    }
    // Moves to a new level and tells the observers, as a change notification would.
    void change(int to) {
        level = to;
        observers.fire();
    }

    int level = 0;
    Observers observers;
};

}  // namespace roduvera::testing

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Observers.h"
#include "PowerSource.h"

namespace roduvera::testing {

// Power information as the test sets it; on mains at full charge unless told otherwise.
class FakePowerSource final : public PowerSource {
  public:
    std::optional<PowerSnapshot> snapshot() override { return current; }
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override {
        if (!notificationsAvailable)
            return nullptr;
        return observers.add(std::move(onChange));
    }
    // A new reading, told to the observers as a change notification would.
    void change(std::optional<PowerSnapshot> next) {
        current = std::move(next);
        observers.fire();
    }

    // One internal battery at percent, the machine on mains or on that battery.
    static PowerSnapshot mains(long percent) { return make(ProvidingType::ac, percent); }
    static PowerSnapshot battery(long percent) { return make(ProvidingType::battery, percent); }

    std::optional<PowerSnapshot> current = mains(100);
    bool notificationsAvailable = true;
    Observers observers;

  private:
    static PowerSnapshot make(ProvidingType providing, long percent) {
        PowerSnapshot s;
        s.providingType = providing;
        s.sources = std::vector<std::optional<PowerSourceDescription>>{
            PowerSourceDescription{PowerSourceType::internalBattery, percent, false}};
        return s;
    }
};

}  // namespace roduvera::testing

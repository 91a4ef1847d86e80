#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "MainQueue.h"
#include "PowerSource.h"

namespace roduvera {

// One UPower device shaped into a power-source description. A battery that supplies the
// machine is "InternalBattery", a UPS "UPS", anything else UPower's own name of its kind.
// Percentage rounded is the capacity (none for an empty bay); State 1 (charging) is charging.
PowerSourceDescription describeUPowerDevice(std::optional<unsigned> type,
                                            std::optional<bool> powerSupply,
                                            std::optional<bool> isPresent,
                                            std::optional<double> percentage,
                                            std::optional<unsigned> state);

// The power sources from UPower on the system bus: OnBattery gives the providing type, the
// devices in EnumerateDevices order are the sources. Without UPower, the kernel's power_supply
// class under sysfsRoot stands in. Notifications come from UPower's signals while observed,
// and, while UPower is absent, from sampling power_supply every pollInterval.
class UPowerSource final : public PowerSource {
  public:
    static constexpr std::chrono::milliseconds kDefaultPollInterval{5000};

    UPowerSource(std::string sysfsRoot, MainQueue& queue,
                 std::chrono::milliseconds pollInterval = kDefaultPollInterval);

    std::optional<PowerSnapshot> snapshot() override;
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override;

  private:
    std::string root_;
    MainQueue& queue_;
    std::chrono::milliseconds pollInterval_;
};

}  // namespace roduvera

#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MainQueue.h"
#include "PowerSource.h"

namespace roduvera {

// One UPower device shaped into a power-source description. A battery that supplies the
// machine is the internal battery, a UPS a UPS, any other kind UPower knows other, and a kind it
// does not know no type.
// Percentage rounded is the capacity (none for an empty bay); State 1 (charging) is charging.
PowerSourceDescription describeUPowerDevice(std::optional<unsigned> type,
                                            std::optional<bool> powerSupply,
                                            std::optional<bool> isPresent,
                                            std::optional<double> percentage,
                                            std::optional<unsigned> state);

// UPower's display device (the machine's batteries combined by energy, peripherals left out)
// shaped into the one internal battery; none when UPower sees no battery, nor for the display
// device UPower makes of an empty battery bay.
std::optional<PowerSourceDescription> describeUPowerDisplayDevice(
    std::optional<bool> isPresent, std::optional<unsigned> type, std::optional<double> percentage,
    std::optional<double> energy, std::optional<double> energyFull, std::optional<unsigned> state);

// The power source as the desktop shows it. Where UPower runs, its OnBattery is the providing
// type and its display device (the machine's batteries combined by energy) the one internal
// battery. Every UPower call is asynchronous: the answers are kept as they arrive on the main
// thread, refreshed when UPower signals a change, and a snapshot is always the last answer, so
// a stuck UPower never holds the caller. Until UPower has answered, and whenever it is gone,
// the kernel's power_supply class under sysfsRoot stands in, sampled every pollInterval while
// observed. Observers hear of every change of the snapshot.
class UPowerSource final : public PowerSource {
  public:
    static constexpr std::chrono::milliseconds kDefaultPollInterval{5000};

    UPowerSource(std::string sysfsRoot, MainQueue& queue,
                 std::chrono::milliseconds pollInterval = kDefaultPollInterval);
    ~UPowerSource() override;
    UPowerSource(const UPowerSource&) = delete;
    UPowerSource& operator=(const UPowerSource&) = delete;

    std::optional<PowerSnapshot> snapshot() override;
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override;

  private:
    class Link;
    struct Observers;

    void answered(std::optional<PowerSnapshot> fromUPower);
    void notifyIfChanged();
    void updatePolling();

    std::string root_;
    MainQueue& queue_;
    std::chrono::milliseconds pollInterval_;
    std::optional<PowerSnapshot> upower_;  // UPower's last answer while it runs
    std::optional<PowerSnapshot> seen_;    // what the observers last heard of
    std::shared_ptr<Observers> observers_;
    std::unique_ptr<Subscription> poll_;
    std::unique_ptr<Link> link_;
};

}  // namespace roduvera

#pragma once

#include <chrono>
#include <string>

#include "MainQueue.h"
#include "ThermalSource.h"

namespace roduvera {

// The machine's thermal level from the kernel's thermal zones. Per zone: a critical or hot trip
// reached is 3, a passive trip reached is 2, within 10 °C below the passive trip is 1, else 0.
// The level is the highest of all zones; no readable zone is 0.
int readThermalLevel(const std::string& sysfsRoot);

// Samples the level every interval while observed (the kernel sends no event for it) and
// reports each change of level.
class SysfsThermalSource final : public ThermalSource {
  public:
    static constexpr std::chrono::milliseconds kDefaultInterval{5000};

    // sysfsRoot is the directory holding class/thermal (build::kSysfsRoot in the product).
    SysfsThermalSource(std::string sysfsRoot, MainQueue& queue,
                       std::chrono::milliseconds interval = kDefaultInterval);

    int state() override;
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override;

  private:
    std::string root_;
    MainQueue& queue_;
    std::chrono::milliseconds interval_;
};

}  // namespace roduvera

#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Log.h"
#include "MainQueue.h"
#include "ThermalSource.h"

namespace roduvera {

// The machine's heat on the guard's four levels: a thermal zone's live critical or hot trip
// reached, or an hwmon temperature near its crit, is 3; a passive trip reached, an hwmon
// temperature over its max, k10temp's Tctl past AMD's throttle point or Intel's throttle counters
// rising is 2; a few degrees below any of these is 1. Sampled every interval while observed (the
// kernel sends no event for it). Sensors are found once and again whenever the thermal or hwmon
// class folders change; each sample reads only the sensors found. A level is left downwards
// only once the readings have fallen a few degrees below the limit that raised it (or, for the
// throttle counters, after two samples without a rise), so a reading that hovers at a limit
// reports one change. A sensor that fails to read keeps its last reading; a sample in which
// nothing can be read changes nothing.
class SysfsThermalSource final : public ThermalSource {
  public:
    static constexpr std::chrono::milliseconds kDefaultInterval{5000};

    // sysfsRoot is the directory holding class/ and devices/ (build::kSysfsRoot in the product).
    // log gets one line at the first look when there is nothing to watch.
    SysfsThermalSource(std::string sysfsRoot, MainQueue& queue, Log& log,
                       std::chrono::milliseconds interval = kDefaultInterval);
    ~SysfsThermalSource() override;

    // The level of the latest sample; the first call samples once.
    int state() override;
    // Samples on one timer tick per interval. Made for one observer (the guard): each
    // observation samples on its own tick, and samples are what the hysteresis counts.
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override;

  private:
    class Sampler;
    std::shared_ptr<Sampler> sampler_;
    MainQueue& queue_;
    std::chrono::milliseconds interval_;
};

}  // namespace roduvera

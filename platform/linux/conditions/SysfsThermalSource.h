#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"
#include "MainQueue.h"
#include "ThermalSource.h"

namespace roduvera {

// One temperature worth watching, with the readings (millidegrees Celsius) from which it counts
// as serious (2) and as critical (3). At least one of the two is set.
struct WatchedTemperature {
    std::filesystem::path input;
    std::optional<long> serious;
    std::optional<long> critical;

    // 3 or 2 once the reading reaches that limit, 1 within a few degrees below the lower of the
    // two, else 0.
    int levelAt(long milliC) const;
};

// What a machine's sysfs offers for telling how hot it runs.
struct ThermalSensors {
    // Thermal zones with live trips (critical or hot: 3, passive: 2) and hwmon temperatures with
    // limits (near crit: 3, over max: 2), plus known limits of sensors that publish none.
    std::vector<WatchedTemperature> temperatures;
    // Intel's per-package throttle counters; a rise between two samples means the hardware is
    // throttling for heat now.
    std::vector<std::filesystem::path> throttleCounters;

    bool empty() const { return temperatures.empty() && throttleCounters.empty(); }
    // Looks through sysfsRoot once; unreadable parts are left out.
    static ThermalSensors discover(const std::filesystem::path& sysfsRoot);
};

// The machine's heat on the guard's four levels, sampled every interval while observed (the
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

#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Log.h"
#include "MainQueue.h"
#include "ThermalSource.h"

namespace roduvera {

// The machine's heat on the guard's four levels, told apart by where it shows. A CPU or GPU at
// its own throttle point manages itself: at most fair (1). Serious (2) is heat the machine
// cannot shed: a sensor of the case (an ACPI zone not tied to the processor, a skin sensor, the
// battery) at its passive trip or plainly hot, a component such as an SSD past its max, or, where
// no live sensor of the case can tell, the processor pinned at its limit on nearly every sample
// for a minute. Critical (3) comes a margin before any critical trip or shutdown limit, or when
// the processor reaches its hard limit while the heat is not shed. A level is left downwards
// only once the readings have fallen a few degrees below the limit that raised it (or the
// processor has been free for two samples), so a reading that hovers at a limit reports one
// change.
//
// Sampled every interval while observed (the kernel sends no event for it). Sensors are looked
// for entry by entry in the thermal, hwmon and power_supply classes: once, and again for an
// entry that comes, goes or is given to another device, whose limits are read anew. A sensor
// failing three reads in a row, or whose entry has gone, no longer counts. A device that is
// runtime-suspended is not read (a read would wake it), one that suspends itself is read far
// enough apart to let it (every 15 s at least), and a costly read (an SSD's) is made only every
// half minute.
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

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "DefaultsStore.h"
#include "PowerSource.h"
#include "Subscription.h"

namespace roduvera {

struct PowerState {
    bool isOnAC = true;
    int percent = -1;
    bool charging = false;
    bool operator==(const PowerState&) const = default;
};

PowerState readPowerState(PowerSource& source);

// Whether keep-awake may be switched on or must be switched off, from the power source and the
// settings; and the monitor that reports violations while keep-awake is on.
class PowerPolicy {
  public:
    PowerPolicy(PowerSource& source, DefaultsStore& defaults);

    static std::pair<bool, std::optional<std::string>> armingAllowed(PowerSource& source,
                                                                     DefaultsStore& defaults);
    static std::optional<std::string> disarmReason(bool onAC, int percent, bool allowOnBattery,
                                                   int floor);
    static std::optional<std::string> disarmReason(PowerSource& source, DefaultsStore& defaults);

    // Convenience forms over this policy's own source and settings.
    std::pair<bool, std::optional<std::string>> armingAllowed() {
        return armingAllowed(source_, defaults_);
    }

    void startMonitoring();
    void stopMonitoring();
    // Applies the disarm rule once more, as a change notification does, monitoring or not. The
    // owner calls it when keep-awake has just turned on: monitoring starts from the power state
    // of that moment, so a change while the helper was asked sends no notification.
    void reevaluate();
    bool isMonitoring() const { return runLoopSource_ != nullptr; }

    std::function<void(const std::string&)> onViolation;

  private:
    PowerSource& source_;
    DefaultsStore& defaults_;
    std::unique_ptr<Subscription> runLoopSource_;
};

}  // namespace roduvera

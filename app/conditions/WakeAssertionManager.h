#pragma once

#include <cstdint>

#include "PowerAssertions.h"

namespace roduvera {

// The two idle-sleep assertions held while keep-awake is on.
class WakeAssertionManager {
  public:
    explicit WakeAssertionManager(PowerAssertions& assertions);

    void apply(bool systemAwake, bool screenOn);
    void release();

    bool systemHeld() const { return systemHeld_; }
    bool displayHeld() const { return displayHeld_; }

  private:
    PowerAssertions& assertions_;
    std::uint32_t systemID_ = 0;
    std::uint32_t displayID_ = 0;
    bool systemHeld_ = false;
    bool displayHeld_ = false;
};

}  // namespace roduvera

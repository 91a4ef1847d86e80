#pragma once

#include <cstdint>
#include <memory>

#include "Lifetime.h"
#include "Log.h"
#include "PowerAssertions.h"

namespace roduvera {

// The two idle-sleep assertions held while keep-awake is on. The platform answers a creation
// later; while it is out, the latest wish is remembered and applied to the answer, so an
// assertion released before it arrives is given back as soon as it does. Where the session
// offers nothing that keeps the screen on, it says so in one log line per keep-awake (from the
// first wish for the screen to the next release), however often the wish is applied.
class WakeAssertionManager {
  public:
    WakeAssertionManager(PowerAssertions& assertions, Log& log);

    void apply(bool systemAwake, bool screenOn);
    void release();

    bool systemHeld() const { return system_.held; }
    bool displayHeld() const { return display_.held; }

    struct Slot {
        std::uint32_t id = 0;
        bool held = false;
        bool pending = false;  // a creation is out
        bool wanted = false;   // the wish to apply to its answer
    };

  private:
    void reconcile(Slot& slot, bool system, bool wish);

    PowerAssertions& assertions_;
    Log& log_;
    Slot system_;
    Slot display_;
    bool toldScreenNotOffered_ = false;
    // Answers that arrive after the manager has gone find it over.
    Lifetime lifetime_;
};

}  // namespace roduvera

#include "WakeAssertionManager.h"

#include <optional>
#include <string>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

struct AssertionKind {
    PowerAssertions::IdleSleep sleep;
    const char* suffix;
};

constexpr AssertionKind kSystem{PowerAssertions::IdleSleep::system, ": keep awake while armed"};
constexpr AssertionKind kDisplay{PowerAssertions::IdleSleep::display,
                                 ": keep the screen on while armed"};

constexpr const char* kScreenNotOffered =
    "[roduvera] this desktop session offers no way to keep the screen on; it may still turn off "
    "while keep-awake is on";

void releaseIfHeld(PowerAssertions& assertions, WakeAssertionManager::Slot& slot) {
    if (slot.held) {
        assertions.release(slot.id);
        slot.held = false;
        slot.id = 0;
    }
}

}  // namespace

WakeAssertionManager::WakeAssertionManager(PowerAssertions& assertions, Log& log)
    : assertions_(assertions), log_(log) {}

// Brings one assertion in line with the wish: takes it when wished and not held, gives it back
// when held and not wished. While a creation is out only the wish is noted; its answer settles
// it. A failed creation leaves it not held, to be tried again by the next apply.
void WakeAssertionManager::reconcile(Slot& slot, bool system, bool wish) {
    if (slot.pending) {
        slot.wanted = wish;
        return;
    }
    if (wish == slot.held) {
        return;
    }
    if (!wish) {
        releaseIfHeld(assertions_, slot);
        return;
    }
    const AssertionKind& kind = system ? kSystem : kDisplay;
    const std::string name = std::string(RoduveraIDs::appBundleID) + kind.suffix;
    slot.pending = true;
    slot.wanted = true;
    // The platform answers from its own call, so it is still there to take back an assertion
    // that nobody wants any more.
    assertions_.create(
        kind.sleep, name,
        [this, alive = lifetime_.watch(), &assertions = assertions_,
         system](const PowerAssertions::Outcome& outcome) {
            if (!alive.alive()) {
                if (outcome.id) {
                    assertions.release(*outcome.id);
                }
                return;
            }
            Slot& s = system ? system_ : display_;
            s.pending = false;
            if (!outcome.id) {
                if (!system && !outcome.offered && s.wanted && !toldScreenNotOffered_) {
                    toldScreenNotOffered_ = true;
                    log_.line(kScreenNotOffered, Log::Priority::notice);
                }
                return;
            }
            if (s.wanted) {
                s.held = true;
                s.id = *outcome.id;
            } else {
                assertions_.release(*outcome.id);
            }
        });
}

void WakeAssertionManager::apply(bool systemAwake, bool screenOn) {
    reconcile(system_, true, systemAwake);
    reconcile(display_, false, screenOn);
}

void WakeAssertionManager::release() {
    toldScreenNotOffered_ = false;
    for (Slot* slot : {&system_, &display_}) {
        slot->wanted = false;
        releaseIfHeld(assertions_, *slot);
    }
}

}  // namespace roduvera

#include "WakeAssertionManager.h"

#include <string>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

constexpr int kLevelOn = 255;

struct AssertionKind {
    const char* type;
    const char* suffix;
};

constexpr AssertionKind kSystem{"PreventUserIdleSystemSleep", ": keep awake while armed"};
constexpr AssertionKind kDisplay{"PreventUserIdleDisplaySleep", ": keep the screen on while armed"};

// Brings one assertion in line with the wish: takes it when wished and not held, gives it back
// when held and not wished. A failed creation leaves it not held, to be tried again next time.
void reconcile(PowerAssertions& assertions, const AssertionKind& kind, bool wish, bool& held,
               std::uint32_t& id) {
    if (wish == held) {
        return;
    }
    if (!wish) {
        assertions.release(id);
        held = false;
        id = 0;
        return;
    }
    const std::string name = std::string(RoduveraIDs::appBundleID) + kind.suffix;
    std::uint32_t created = 0;
    if (assertions.create(kind.type, kLevelOn, name, created) == 0) {
        held = true;
        id = created;
    }
}

void releaseIfHeld(PowerAssertions& assertions, bool& held, std::uint32_t& id) {
    if (held) {
        assertions.release(id);
        held = false;
        id = 0;
    }
}

}  // namespace

WakeAssertionManager::WakeAssertionManager(PowerAssertions& assertions) : assertions_(assertions) {}

void WakeAssertionManager::apply(bool systemAwake, bool screenOn) {
    reconcile(assertions_, kSystem, systemAwake, systemHeld_, systemID_);
    reconcile(assertions_, kDisplay, screenOn, displayHeld_, displayID_);
}

void WakeAssertionManager::release() {
    releaseIfHeld(assertions_, systemHeld_, systemID_);
    releaseIfHeld(assertions_, displayHeld_, displayID_);
}

}  // namespace roduvera

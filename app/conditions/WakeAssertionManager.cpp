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

void releaseIfHeld(PowerAssertions& assertions, WakeAssertionManager::Slot& slot) {
    if (slot.held) {
        assertions.release(slot.id);
        slot.held = false;
        slot.id = 0;
    }
}

}  // namespace

WakeAssertionManager::WakeAssertionManager(PowerAssertions& assertions)
    : assertions_(assertions), self_(std::make_shared<WakeAssertionManager*>(this)) {}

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
    assertions_.create(kind.sleep, name,
                       [weak = std::weak_ptr(self_), &assertions = assertions_,
                        system](std::optional<std::uint32_t> id) {
                           const auto self = weak.lock();
                           if (!self) {
                               if (id) {
                                   assertions.release(*id);
                               }
                               return;
                           }
                           WakeAssertionManager& m = **self;
                           Slot& s = system ? m.system_ : m.display_;
                           s.pending = false;
                           if (!id) {
                               return;
                           }
                           if (s.wanted) {
                               s.held = true;
                               s.id = *id;
                           } else {
                               m.assertions_.release(*id);
                           }
                       });
}

void WakeAssertionManager::apply(bool systemAwake, bool screenOn) {
    reconcile(system_, true, systemAwake);
    reconcile(display_, false, screenOn);
}

void WakeAssertionManager::release() {
    for (Slot* slot : {&system_, &display_}) {
        slot->wanted = false;
        releaseIfHeld(assertions_, *slot);
    }
}

}  // namespace roduvera

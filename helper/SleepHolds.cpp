#include "SleepHolds.h"

#include <utility>

namespace roduvera::helper {

SleepHolds::SleepHolds(InhibitorSource& source, std::function<void()> allowed)
    : source_(source), allowed_(std::move(allowed)) {}

SleepHolds::~SleepHolds() = default;

std::unique_ptr<SleepHolds::Share> SleepHolds::newShare() {
    return std::unique_ptr<Share>(new Share(*this));
}

void SleepHolds::take(Waiter waiter) {
    if (taking_) {
        taking_->waiters.push_back(std::move(waiter));
        return;
    }
    auto taking = std::make_shared<Taking>();
    taking->waiters.push_back(std::move(waiter));
    // In place before the source is asked, which may answer before it returns.
    taking_ = taking;
    source_.take(lifetime_.guard([this, taking](int32_t status, UniqueFd inhibitor) {
        if (taking_ == taking) {
            taking_.reset();
        }
        // Answering may bring the next requests in; they find no request in flight. The
        // source's own descriptor closes once every waiter has a copy of its own.
        for (auto& waiter : taking->waiters) {
            UniqueFd copy = status == 0 ? UniqueFd::duplicate(inhibitor.get()) : UniqueFd();
            const int32_t outcome = status == 0 && !copy.valid() ? -1 : status;
            waiter(outcome, std::move(copy));
        }
    }));
}

void SleepHolds::released(bool held, bool allowing) {
    if (held) {
        --held_;
    }
    if ((held || allowing) && held_ == 0 && allowed_) {
        allowed_();
    }
}

SleepHolds::Share::~Share() {
    release(false);
}

void SleepHolds::Share::prohibit(Done done) {
    const uint64_t allows = allows_;
    // A client that went first never hears; the copy it was brought closes unheld.
    holds_.take(
        lifetime_.guard([this, allows, done = std::move(done)](int32_t status, UniqueFd inhibitor) {
            if (status == 0 && allows == allows_) {
                if (!inhibitor_.valid()) {
                    ++holds_.held_;
                }
                inhibitor_ = std::move(inhibitor);
            }
            done(status);
        }));
}

void SleepHolds::Share::allow(Done done) {
    ++allows_;
    release(true);
    done(0);
}

void SleepHolds::Share::release(bool allowing) {
    const bool held = inhibitor_.valid();
    inhibitor_.reset();
    holds_.released(held, allowing);
}

}  // namespace roduvera::helper

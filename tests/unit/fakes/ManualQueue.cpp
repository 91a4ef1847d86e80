/*
 * Keeps plain work and repeating ticks in one map and runs them on the caller's thread. advance()
 * and runNext() move the clock and leave the running to runReady(). A repeating timer lives while
 * its id is in liveTimers_; its handle erases the id, so the handle must not outlive the queue.
 */
#include "ManualQueue.h"

#include <algorithm>

namespace roduvera::testing {

class ManualQueue::Repeating final : public Subscription {
  public:
    Repeating(ManualQueue& q, std::uint64_t id) : q_(q), id_(id) {}
    ~Repeating() override { q_.liveTimers_.erase(id_); }

  private:
    ManualQueue& q_;
    std::uint64_t id_;
};

void ManualQueue::schedule(std::chrono::milliseconds due, Work work, std::uint64_t timerId) {
    items_.emplace(Key{due, seq_++}, std::make_pair(std::move(work), timerId));
}

// The interval must be above zero: at zero each tick would be due again at once and runReady()
// would not finish while the handle lives.
std::unique_ptr<Subscription> ManualQueue::every(std::chrono::milliseconds interval, Work work) {
    const std::uint64_t id = nextTimerId_++;
    liveTimers_[id] = true;
    // Each tick re-arms itself while the handle lives.
    auto tick = std::make_shared<Work>();
    *tick = [this, id, interval, work = std::move(work), weakTick = std::weak_ptr<Work>(tick)] {
        if (!liveTimers_.contains(id)) {
            return;
        }
        work();
        // Checked again because work() may have dropped the handle.
        if (auto t = weakTick.lock(); t && liveTimers_.contains(id)) {
            schedule(
                now_ + interval, [t] { (*t)(); }, id);
        }
    };
    schedule(
        now_ + interval, [tick] { (*tick)(); }, id);
    return std::make_unique<Repeating>(*this, id);
}

void ManualQueue::runReady() {
    while (!items_.empty() && items_.begin()->first.due <= now_) {
        // Taken out before it runs, as the work may add items to the map.
        auto node = items_.extract(items_.begin());
        auto [work, timerId] = std::move(node.mapped());
        if (timerId != 0 && !liveTimers_.contains(timerId)) {
            continue;
        }
        work();
    }
}

void ManualQueue::advance(std::chrono::milliseconds by) {
    const auto target = now_ + by;
    runReady();
    while (!items_.empty() && items_.begin()->first.due <= target) {
        // Stepping to each due time makes ticks re-arm from there: with an interval of 10,
        // advance(35) from 0 ticks at 10, 20 and 30, then ends at 35.
        now_ = items_.begin()->first.due;
        runReady();
    }
    now_ = target;
}

bool ManualQueue::runNext() {
    runReady();
    if (items_.empty()) {
        return false;
    }
    now_ = std::max(now_, items_.begin()->first.due);
    runReady();
    return true;
}

}  // namespace roduvera::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "MainQueue.h"

namespace roduvera::testing {

// A main queue driven by hand: nothing runs until the test says so, and time moves only with
// advance(). Work runs in order of due time, then of submission.
class ManualQueue final : public MainQueue {
  public:
    using Clock = std::chrono::milliseconds;

    void async(Work work) override { schedule(now_, std::move(work), 0); }
    void after(std::chrono::milliseconds delay, Work work) override {
        delays_.push_back(delay);
        schedule(now_ + delay, std::move(work), 0);
    }
    std::unique_ptr<Subscription> every(std::chrono::milliseconds interval, Work work) override;
    TimePoint monotonicNow() const override { return TimePoint(now_); }

    // Runs everything due now, including work that it submits for now.
    void runReady();
    // Moves time forward, running everything that falls due on the way, in order.
    void advance(std::chrono::milliseconds by);
    // Moves to the next due item and runs all that is due then; false when nothing is left.
    bool runNext();

    std::chrono::milliseconds now() const { return now_; }
    std::size_t pending() const { return items_.size(); }
    // Delays of everything scheduled with after(), in order of submission.
    const std::vector<std::chrono::milliseconds>& delaysRequested() const { return delays_; }

  private:
    struct Key {
        std::chrono::milliseconds due;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return std::tie(due, seq) < std::tie(o.due, o.seq); }
    };
    void schedule(std::chrono::milliseconds due, Work work, std::uint64_t timerId);
    class Repeating;

    std::chrono::milliseconds now_{0};
    std::uint64_t seq_ = 0;
    std::uint64_t nextTimerId_ = 1;
    std::map<Key, std::pair<Work, std::uint64_t>> items_;
    std::map<std::uint64_t, bool> liveTimers_;
    std::vector<std::chrono::milliseconds> delays_;
    friend class Repeating;
};

}  // namespace roduvera::testing

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "Subscription.h"

namespace roduvera::testing {

// Callbacks handed out through Subscription handles; a test fires them while they live.
class Observers {
  public:
    std::unique_ptr<Subscription> add(std::function<void()> onChange) {
        auto live = std::make_shared<std::function<void()>>(std::move(onChange));
        live_.push_back(live);
        ++subscriptions;
        struct Handle final : Subscription {
            explicit Handle(std::shared_ptr<std::function<void()>> l) : live(std::move(l)) {}
            ~Handle() override { *live = nullptr; }
            std::shared_ptr<std::function<void()>> live;
        };
        return std::make_unique<Handle>(live);
    }
    // Calls every live observer once, as the platform does after a change. Each runs from a
    // copy, so an observer may end its own subscription while it runs.
    void fire() {
        auto copy = live_;
        for (const auto& l : copy) {
            if (*l) {
                auto f = *l;
                f();
            }
        }
    }
    std::size_t live() const {
        std::size_t n = 0;
        for (const auto& l : live_)
            n += *l ? 1 : 0;
        return n;
    }
    int subscriptions = 0;

  private:
    std::vector<std::shared_ptr<std::function<void()>>> live_;
};

}  // namespace roduvera::testing

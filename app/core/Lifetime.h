#pragma once

#include <memory>
#include <utility>

namespace roduvera {

// The life of an object as the callbacks it hands out see it: weakly(body) is a callable that
// runs body on the object while it exists and does nothing once it is gone. The object keeps
// its Lifetime as its last member, so the callbacks go quiet before anything else of it ends.
// Main thread only.
template <typename Owner>
class Lifetime {
  public:
    explicit Lifetime(Owner& owner) : owner_(owner) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    template <typename Body>
    auto weakly(Body body) const {
        return [&owner = owner_, alive = std::weak_ptr<const int>(token_),
                body = std::move(body)](auto&&... args) {
            if (alive.lock()) {
                body(owner, std::forward<decltype(args)>(args)...);
            }
        };
    }

  private:
    Owner& owner_;
    std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
};

}  // namespace roduvera

// Tells a callback that may outlive an object whether the object is still there. The object
// keeps a Lifetime as its last member and hands its callbacks a Watch, or wraps them with
// guard(); a callback that comes after the object has gone then does nothing.
#pragma once

#include <memory>
#include <utility>

namespace roduvera {

class Lifetime {
  public:
    class Watch {
      public:
        bool alive() const { return !token_.expired(); }

      private:
        friend class Lifetime;
        explicit Watch(std::weak_ptr<const char> token) : token_(std::move(token)) {}
        std::weak_ptr<const char> token_;
    };

    Lifetime() = default;
    // A copy would share the original's end; an object's lifetime is its own.
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    Watch watch() const { return Watch(token_); }

    // body, run with whatever the callback is given while the object lives, and not at all
    // after it has gone.
    template <typename Body>
    auto guard(Body body) const {
        return [watch = watch(), body = std::move(body)](auto&&... args) mutable {
            if (watch.alive()) {
                body(std::forward<decltype(args)>(args)...);
            }
        };
    }

    // The same for a body that acts on the object: it is called with owner first.
    template <typename Owner, typename Body>
    auto guard(Owner& owner, Body body) const {
        return guard([&owner, body = std::move(body)](auto&&... args) mutable {
            body(owner, std::forward<decltype(args)>(args)...);
        });
    }

  private:
    std::shared_ptr<const char> token_ = std::make_shared<const char>();
};

}  // namespace roduvera

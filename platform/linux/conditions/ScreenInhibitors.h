#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lifetime.h"

namespace roduvera {

// One service of the desktop session that keeps the screen from blanking while the user is
// idle: asked with a reason, it hands out a cookie that ends the inhibition again.
class ScreenInhibitor {
  public:
    // The cookie, or none: either the session has no such service (absent), or it has one that
    // refused or did not answer.
    struct Reply {
        std::optional<std::uint32_t> cookie;
        bool absent = false;
    };
    using Answer = std::function<void(const Reply& reply)>;

    virtual ~ScreenInhibitor() = default;
    // done runs once, on the main thread, possibly before inhibit returns.
    virtual void inhibit(const std::string& reason, Answer done) = 0;
    virtual void uninhibit(std::uint32_t cookie) = 0;
};

// Keeps the screen on through the first of the session's services that does: each is asked in
// its turn until one hands out a cookie, and that one alone is asked to end it.
class ScreenInhibitors {
  public:
    // An inhibition held: which service handed out the cookie.
    struct Hold {
        std::size_t service;
        std::uint32_t cookie;
    };
    // The hold, or none; offered is false when no service of the session was there at all.
    struct Result {
        std::optional<Hold> hold;
        bool offered = false;
    };
    using Done = std::function<void(const Result& result)>;

    // The services in the order they are asked.
    explicit ScreenInhibitors(std::vector<ScreenInhibitor*> inOrder);

    void inhibit(const std::string& reason, Done done);
    void uninhibit(const Hold& hold);

  private:
    void ask(std::size_t index, const std::string& reason, bool offered, Done done);

    std::vector<ScreenInhibitor*> services_;
    // Answers that arrive after this object has gone find it over.
    Lifetime lifetime_;
};

}  // namespace roduvera

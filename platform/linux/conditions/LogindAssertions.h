#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <variant>

#include "PowerAssertions.h"

namespace roduvera {

// Idle-sleep assertions on Linux. "PreventUserIdleSystemSleep" is a logind "idle" block
// inhibitor on the system bus, held by its file descriptor; "PreventUserIdleDisplaySleep" is an
// org.freedesktop.ScreenSaver inhibition on the session bus, held by its cookie. Both carry the
// assertion's name as their reason, so the system's lists show it.
class LogindAssertions final : public PowerAssertions {
  public:
    LogindAssertions() = default;
    ~LogindAssertions() override;
    LogindAssertions(const LogindAssertions&) = delete;
    LogindAssertions& operator=(const LogindAssertions&) = delete;

    int create(const std::string& type, int level, const std::string& name,
               std::uint32_t& id) override;
    void release(std::uint32_t id) override;

  private:
    // An inhibitor lock: the descriptor logind hands out; closing it ends the lock.
    class InhibitorFd {
      public:
        explicit InhibitorFd(int fd) : fd_(fd) {}
        ~InhibitorFd();
        InhibitorFd(InhibitorFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        InhibitorFd& operator=(InhibitorFd&&) = delete;

      private:
        int fd_;
    };
    struct ScreenSaverCookie {
        std::uint32_t cookie;
    };
    using Held = std::variant<InhibitorFd, ScreenSaverCookie>;

    std::uint32_t nextId();

    std::map<std::uint32_t, Held> held_;
    std::uint32_t lastId_ = 0;
};

}  // namespace roduvera

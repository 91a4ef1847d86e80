#pragma once

#include <QObject>
#include <cstdint>
#include <map>
#include <variant>

#include "DBusScreenInhibitor.h"
#include "PowerAssertions.h"
#include "ScreenInhibitors.h"
#include "UniqueFd.h"

namespace roduvera {

// Idle-sleep assertions on Linux. The system's idle sleep is held off by a logind "idle" block
// inhibitor on the system bus, held by its file descriptor; the display's by an inhibition of
// the session's screen saver, held by its cookie: org.freedesktop.ScreenSaver where the session
// has it, else GNOME's session manager. Both carry the assertion's name as their reason, so the
// system's lists show it. Both are asked for without waiting (logind may consult polkit first);
// the answers come back on the Qt event loop of the main thread, in the order asked on each bus.
class LogindAssertions final : public PowerAssertions {
  public:
    LogindAssertions() = default;
    ~LogindAssertions() override;
    LogindAssertions(const LogindAssertions&) = delete;
    LogindAssertions& operator=(const LogindAssertions&) = delete;

    void create(IdleSleep sleep, const std::string& name, Created done) override;
    void release(std::uint32_t id) override;

  private:
    // An inhibitor lock is the descriptor logind hands out: closing it ends the lock.
    using Held = std::variant<UniqueFd, ScreenInhibitors::Hold>;

    std::uint32_t nextId();
    std::uint32_t keep(Held held);

    std::map<std::uint32_t, Held> held_;
    std::uint32_t lastId_ = 0;
    DBusScreenInhibitor screenSaver_{DBusScreenInhibitor::freedesktopScreenSaver()};
    DBusScreenInhibitor gnomeSession_{DBusScreenInhibitor::gnomeSessionManager()};
    ScreenInhibitors screen_{{&screenSaver_, &gnomeSession_}};
    QObject context_;  // ends the answers still out with this object
};

}  // namespace roduvera

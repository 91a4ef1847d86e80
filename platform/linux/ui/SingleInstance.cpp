#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "SdBus.h"

namespace roduvera {

namespace {

// Whether busName has an owner on the session bus; nothing when there is no session bus to ask.
std::optional<bool> ownedOnSessionBus(const std::string& busName) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) {
        return std::nullopt;
    }
    // Nothing is left queued once the one call has been answered: closing waits for nothing.
    const sdbus::ClosingBusPtr bus(raw);
    const sdbus::BlockingReply reply =
        sdbus::callAndWait(bus.get(), sdbus::busDriver("NameHasOwner"), 0, "s", busName.c_str());
    int owned = 0;
    if (reply.r < 0 || sd_bus_message_read(reply.message.get(), "b", &owned) < 0) {
        return std::nullopt;
    }
    return owned != 0;
}

}  // namespace

bool SingleInstance::heldElsewhere(const std::string& busName) {
    if (const std::optional<bool> owned = ownedOnSessionBus(busName)) {
        return *owned;
    }
    // No session bus: the claim will be the lock. Only an existing lock file can be held, so
    // looking creates none.
    // Closing it gives back the shared lock, if it was taken.
    const UniqueFd fd(::open(lockPath(busName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return false;
    }
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& busName) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() != nullptr) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            bus.interface()->registerService(QString::fromStdString(busName),
                                             QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid()) {
            if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
                return std::unique_ptr<SingleInstance>(new SingleInstance(UniqueFd()));
            }
            return nullptr;
        }
        // The bus would not let us own the name at all: fall back to the lock.
    }
    return claimLockFile(busName);
}

std::string SingleInstance::lockPath(const std::string& busName) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    if (dir == "/tmp") {
        return dir + "/" + busName + "-" + std::to_string(::getuid()) + ".lock";
    }
    return dir + "/" + busName + ".lock";
}

std::unique_ptr<SingleInstance> SingleInstance::claimLockFile(const std::string& busName) {
    UniqueFd fd(::open(lockPath(busName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        // Nowhere to keep a lock: run rather than refuse to start.
        return std::unique_ptr<SingleInstance>(new SingleInstance(UniqueFd()));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            return nullptr;
        }
        return std::unique_ptr<SingleInstance>(new SingleInstance(UniqueFd()));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(fd)));
}

}  // namespace roduvera

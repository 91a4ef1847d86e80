#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace roduvera {

SingleInstance::~SingleInstance() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock
    }
}

namespace {

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct ErrorFree {
    void operator()(sd_bus_error* e) const { sd_bus_error_free(e); }
};

// Whether busName has an owner on the session bus; nothing when there is no session bus to ask.
std::optional<bool> ownedOnSessionBus(const std::string& busName) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0) {
        return std::nullopt;
    }
    const std::unique_ptr<sd_bus, BusClose> bus(raw);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::unique_ptr<sd_bus_error, ErrorFree> freeError(&error);
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &rawReply, "s",
                           busName.c_str()) < 0) {
        return std::nullopt;
    }
    const std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    int owned = 0;
    if (sd_bus_message_read(reply.get(), "b", &owned) < 0) {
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
    const int fd = ::open(lockPath(busName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // gives back the shared lock, if it was taken
    return held;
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
                return std::unique_ptr<SingleInstance>(new SingleInstance(-1));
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
    const int fd =
        ::open(lockPath(busName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Nowhere to keep a lock: run rather than refuse to start.
        return std::unique_ptr<SingleInstance>(new SingleInstance(-1));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return nullptr;
        }
        return std::unique_ptr<SingleInstance>(new SingleInstance(-1));
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(fd));
}

}  // namespace roduvera

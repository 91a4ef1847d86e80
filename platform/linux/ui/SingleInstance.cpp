#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cerrno>
#include <cstdlib>

namespace roduvera {

SingleInstance::~SingleInstance() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock
    }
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

std::unique_ptr<SingleInstance> SingleInstance::claimLockFile(const std::string& busName) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    std::string path = dir + "/" + busName + ".lock";
    if (dir == "/tmp") {
        path = dir + "/" + busName + "-" + std::to_string(::getuid()) + ".lock";
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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

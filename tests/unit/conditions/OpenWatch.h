// Opens of the files in one folder, seen through inotify: what reading a sensor costs.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace roduvera::testing {

// Every open of a file in one folder (or of the folder itself) from now on; a read needs one.
class OpenWatch {
  public:
    explicit OpenWatch(const std::filesystem::path& dir)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) {
            ADD_FAILURE() << "cannot watch " << dir;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // The names opened since the last call ("." for the folder itself). inotify folds an open
    // into an identical one not yet read, so call it after each step that may open something.
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                names.push_back(event->len > 0 ? std::string(event->name) : ".");
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

  private:
    int fd_;
};

}  // namespace roduvera::testing

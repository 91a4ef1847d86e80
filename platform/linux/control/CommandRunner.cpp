#include "CommandRunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace roduvera {

namespace {

// The command's pid for the signal handler, which can reach nothing else: kNoCommand before
// and after the command, kStarting while it is being started.
constexpr pid_t kNoCommand = -1;
constexpr pid_t kStarting = 0;
std::atomic<pid_t> forwardTo{kNoCommand};
// The last signal sent to us while the command was being started. Whichever sees the pid
// first once it is known, start() or the handler, takes it and passes it on.
std::atomic<int> held{0};

constexpr std::array kForwarded{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// To the command, or without one what the signal would do without us.
void deliver(int signal, pid_t pid) {
    if (pid > 0) {
        ::kill(pid, signal);
        return;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void deliverHeld() {
    if (const int signal = held.exchange(0); signal != 0) {
        deliver(signal, forwardTo.load());
    }
}

void forward(int signal, siginfo_t* info, void*) {
    // The terminal signals the whole foreground group, the command included: it has it, or
    // it does not exist yet and this process goes as it would without us.
    const bool fromTerminal = info != nullptr && info->si_code == SI_KERNEL;
    const pid_t pid = forwardTo.load();
    if (pid == kStarting && !fromTerminal) {
        held.store(signal);
        if (forwardTo.load() != kStarting) {
            deliverHeld();  // start() may have looked for it already
        }
        return;
    }
    if (pid > 0 && fromTerminal) {
        return;
    }
    deliver(signal, pid);
}

void forwardSignals() {
    for (int signal : kForwarded) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler == SIG_IGN) {
            continue;  // ignored when we started, as a shell leaves it
        }
        struct sigaction action {};
        action.sa_sigaction = forward;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

namespace {

constexpr int kNotFound = 127;
constexpr int kNotRunnable = 126;

// 0 when path names a file this process may execute, else the errno that says why not.
int runnable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return errno;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return EACCES;
    }
    return 0;
}

}  // namespace

int CommandRunner::check(const std::string& program, std::string& error) {
    if (program.empty()) {
        error = "an empty command name: " + std::string(std::strerror(ENOENT));
        return kNotFound;
    }
    if (program.find('/') != std::string::npos) {
        const int fault = runnable(program);
        if (fault == 0) {
            return 0;
        }
        error = program + ": " + std::strerror(fault);
        return fault == ENOENT || fault == ENOTDIR ? kNotFound : kNotRunnable;
    }
    // As execvp searches: each folder of PATH in turn (an empty entry is the current folder);
    // one found but not runnable counts only when none further on is.
    const char* path = std::getenv("PATH");
    const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    int foundFault = 0;
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string_view::npos) {
            end = folders.size();
        }
        const std::string_view folder = folders.substr(start, end - start);
        const std::string candidate =
            (folder.empty() ? std::string(".") : std::string(folder)) + "/" + program;
        const int fault = runnable(candidate);
        if (fault == 0) {
            return 0;
        }
        if (fault != ENOENT && fault != ENOTDIR && foundFault == 0) {
            foundFault = fault;
        }
        start = end + 1;
    }
    if (foundFault != 0) {
        error = program + ": " + std::strerror(foundFault == EISDIR ? EACCES : foundFault);
        return kNotRunnable;
    }
    error = program + ": command not found";
    return kNotFound;
}

CommandRunner::CommandRunner() = default;

CommandRunner::~CommandRunner() {
    forwardTo.store(kNoCommand);
}

bool CommandRunner::start(const std::vector<std::string>& command, std::string& error) {
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // In place before the command exists, so none of its signals can miss it; one that comes
    // before its pid is known is held until then.
    held.store(0);
    forwardTo.store(kStarting);
    forwardSignals();

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t caught;  // the command starts with their default actions, not our handler
    sigemptyset(&caught);
    for (int signal : kForwarded) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        if (current.sa_handler != SIG_IGN) {
            sigaddset(&caught, signal);
        }
    }
    posix_spawnattr_setsigdefault(&attr, &caught);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int result = ::posix_spawnp(&pid_, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (result != 0) {
        error = command[0] + ": " + std::strerror(result);
        status_ = result == ENOENT ? 127 : 126;
        pid_ = -1;
        forwardTo.store(kNoCommand);
        deliverHeld();
        return false;
    }

    forwardTo.store(pid_);
    deliverHeld();
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    return true;
}

int CommandRunner::wait() {
    if (pid_ < 0) {
        return status_;
    }
    if (pidfd_.valid()) {
        QEventLoop loop;
        QSocketNotifier ended(pidfd_.get(), QSocketNotifier::Read);
        QObject::connect(&ended, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        loop.exec();
    }
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    forwardTo.store(kNoCommand);
    pid_ = -1;
    status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    return status_;
}

}  // namespace roduvera

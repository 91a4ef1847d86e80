#include "CommandRunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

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

CommandRunner::CommandRunner() = default;

CommandRunner::~CommandRunner() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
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
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return true;
}

int CommandRunner::wait() {
    if (pid_ < 0) {
        return status_;
    }
    if (pidfd_ >= 0) {
        QEventLoop loop;
        QSocketNotifier ended(pidfd_, QSocketNotifier::Read);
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

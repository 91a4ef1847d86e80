/*
 * Carries termination signals from the signal handler into the Qt event loop. The handler writes
 * one byte to a socket pair, and a notifier on the other end wakes the loop, which exits with code
 * 0. The handler reaches the socket through a global, so only one instance can be active.
 */
#include "TerminationSignals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>

namespace roduvera {

namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};

// The write end for the handler; a signal handler can reach nothing else.
volatile sig_atomic_t gWriteFd = -1;

// Limited to write(), which is async-signal-safe; Qt calls are not.
void onSignal(int) {
    const int fd = gWriteFd;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
}

}  // namespace

TerminationSignals::TerminationSignals() {
    int fds[2] = {-1, -1};
    // Non-blocking matters at both ends: a full socket cannot stall the handler, and the draining
    // loop below ends once the socket is empty. On failure no handlers are installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return;
    }
    readEnd_.reset(fds[0]);
    writeEnd_.reset(fds[1]);
    gWriteFd = writeEnd_.get();
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(readEnd_.get(), buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::exit(0);  // as QtAppShell::terminate()
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) {
        ::sigaction(s, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) {
        ::sigaction(s, &action, nullptr);
    }
    // Cleared before writeEnd_ closes, as the descriptor number may be reused.
    gWriteFd = -1;
    delete notifier_;  // before the socket it watches closes
}

}  // namespace roduvera

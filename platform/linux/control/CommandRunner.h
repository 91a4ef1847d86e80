#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace roduvera {

// Runs one command the way a shell runs it in the foreground: same terminal, stdio and
// environment, same process group (so the terminal's Ctrl-C reaches it directly), SIGINT,
// SIGTERM, SIGHUP and SIGQUIT sent to this process passed on to it (before it starts and
// after it ends they act on this process as they would by default). Needs a
// QCoreApplication: wait() runs the event loop, so bus signals keep arriving meanwhile.
class CommandRunner {
  public:
    CommandRunner();
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Whether program (a path, or a name looked up in PATH as start() does) can be run: 0 when
    // it can, else what a shell gives (127 not found, 126 found but not runnable) with error
    // saying why. Changes nothing.
    static int check(const std::string& program, std::string& error);

    // Starts command (looked up in PATH). On failure returns false, error says why and
    // exitStatus() is what a shell gives (127 not found, 126 not runnable).
    bool start(const std::vector<std::string>& command, std::string& error);
    // Until the command ends; then its status as a shell gives it (128 + signal when killed).
    int wait();
    int exitStatus() const { return status_; }

  private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    int status_ = 0;
};

}  // namespace roduvera

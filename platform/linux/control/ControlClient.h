#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace roduvera {

// The command line's side of it.ruvev.roduvera.Control: carries out one command of the
// command line against the session's running roduvera, starting it first where the command
// needs it on. Needs a QCoreApplication. Messages go to stderr as one line each.
class ControlClient {
  public:
    // application: the executable to start when none runs (this program).
    explicit ControlClient(std::string application);

    // Each returns the command's exit status. limit 0 means none.
    int on(std::chrono::seconds limit);
    int off();
    int status(bool json);
    int run(std::chrono::seconds limit, const std::vector<std::string>& command);

  private:
    bool connected();
    bool ensureRunning();

    std::string application_;
};

}  // namespace roduvera

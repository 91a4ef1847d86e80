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
    // application: the executable to start when none runs (this program); settingsFile: the
    // application's settings, whose absence beside a masked helper unit means roduvera was
    // removed (its Uninstall), so that no command starts it again.
    ControlClient(std::string application, std::string settingsFile);

    // Each returns the command's exit status. limit 0 means none.
    int on(std::chrono::seconds limit);
    int off();
    int status(bool json);
    int run(std::chrono::seconds limit, const std::vector<std::string>& command);

  private:
    bool connected();
    bool ensureRunning();
    bool removed();

    std::string application_;
    std::string settingsFile_;
};

}  // namespace roduvera

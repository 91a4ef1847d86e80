// Drives the conditions' Linux sources on whatever buses and trees the environment names, one
// command per line on stdin, one answer per line on stdout. Used by the integration tests.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "DrmDisplaySource.h"
#include "IniDefaultsStore.h"
#include "LidMonitor.h"
#include "LogindAssertions.h"
#include "LogindLidSource.h"
#include "PowerPolicy.h"
#include "QtMainQueue.h"
#include "Settings.h"
#include "SysfsThermalSource.h"
#include "ThermalGuard.h"
#include "UPowerSource.h"
#include "WakeAssertionManager.h"

namespace roduvera {
namespace {

void say(const std::string& line) {
    // endl flushes, so a test reading through a pipe gets each line at once.
    std::cout << line << std::endl;
}

// Log text shares stdout with the answers; the "log " prefix lets a test tell them apart.
class StdoutLog final : public Log {
  public:
    using Log::line;
    void line(const std::string& text, Priority) override { say("log " + text); }
};

// The default paths are meant to lead nowhere, so an option left out does not fall back on the
// machine's own sysfs, lid or settings.
struct Options {
    std::string sysfs = "/nonexistent";
    std::string lid = "/nonexistent";
    std::string settings = "/nonexistent/roduvera.conf";
    int intervalMs = 5000;
};

// Wires the sources to the logic above them, with one queue and one log between them, and lets
// run() drive them by command. Callbacks print through say() as well, so lines such as
// "lid-closed" can appear that answer no command.
class Probe {
  public:
    explicit Probe(const Options& o)
        : defaults(queue, o.settings),
          power(o.sysfs, queue, std::chrono::milliseconds(o.intervalMs)),
          policy(power, defaults),
          lidSource(o.lid),
          lid(lidSource, queue),
          thermalSource(o.sysfs, queue, log, std::chrono::milliseconds(o.intervalMs)),
          thermal(thermalSource, log),
          displays(o.sysfs),
          wake(assertions, log) {
        Settings::registerDefaults(defaults);
        lid.onLidClosed = [] { say("lid-closed"); };
        thermal.onOverheat = [] { say("overheat"); };
    }

    // A missing word stays empty, and an empty argument is neither "1" nor "start". An empty line
    // is answered as an unknown command.
    void run(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        std::string arg;
        in >> cmd >> arg;
        if (cmd == "power") {
            const PowerState s = readPowerState(power);
            say("power ac=" + std::to_string(s.isOnAC) + " percent=" + std::to_string(s.percent) +
                " charging=" + std::to_string(s.charging));
        } else if (cmd == "monitor") {
            // "once" stops monitoring from inside the first report, as a disarm does.
            policy.onViolation = [this, once = arg == "once"](const std::string& reason) {
                say("violation " + reason);
                if (once) {
                    policy.stopMonitoring();
                }
            };
            // The handler is in place before monitoring starts, so a violation reported during the
            // start is printed too. Any argument but "stop" starts it, "once" included.
            arg == "stop" ? policy.stopMonitoring() : policy.startMonitoring();
            say(std::string("monitoring ") + (policy.isMonitoring() ? "1" : "0"));
        } else if (cmd == "allow-battery") {
            defaults.setBool(Settings::Key::allowOnBattery, arg == "1");
            say("ok");
        } else if (cmd == "arming") {
            const auto [ok, reason] = policy.armingAllowed();
            // A refusal may come without a reason; nothing then follows the word "refused".
            say(ok ? "arming allowed" : "arming refused " + reason.value_or(""));
        } else if (cmd == "apply") {
            std::string screen;
            in >> screen;
            // Only "1" means true, so "apply 1" without a second word calls apply(true, false).
            wake.apply(arg == "1", screen == "1");
            say("ok");
        } else if (cmd == "release") {
            wake.release();
            say("ok");
        } else if (cmd == "held") {
            sayHeld();
        } else if (cmd == "lid") {
            // No value prints as "absent", which keeps an unknown lid state distinct from an open
            // lid.
            lidSource.readClamshell([](std::optional<bool> closed) {
                say(std::string("lid ") + (!closed ? "absent" : *closed ? "closed" : "open"));
            });
        } else if (cmd == "lidmonitor") {
            if (arg == "prime") {
                lid.prime();
            } else {
                // Anything other than "prime" or "start" stops the monitor, a missing argument
                // included.
                arg == "start" ? lid.start() : lid.stop();
            }
            say("ok");
        } else if (cmd == "thermal") {
            if (arg == "start") {
                thermal.start();
            } else if (arg == "stop") {
                thermal.stop();
            }
            // Without "start" or "stop" the command only reads the state and changes nothing.
            say("thermal " + std::to_string(thermalSource.state()));
        } else if (cmd == "displays") {
            say(std::string("external ") + (Displays::hasExternal(displays) ? "1" : "0"));
        } else if (cmd == "ping") {
            say("pong");
        } else if (cmd == "quit") {
            // This only asks the event loop to end: lines that arrived in the same read after
            // "quit" are still run.
            QCoreApplication::quit();
        } else {
            say("unknown " + cmd);
        }
    }

  private:
    void sayHeld() {
        say("held system=" + std::to_string(wake.systemHeld()) +
            " display=" + std::to_string(wake.displayHeld()));
    }

    // The order of these members matters: they are built from the top down and destroyed in
    // reverse. Each one that is handed another must stand below it, as policy does below power and
    // defaults, and wake below assertions and log.
    QtMainQueue queue;
    StdoutLog log;
    IniDefaultsStore defaults;
    UPowerSource power;
    PowerPolicy policy;
    LogindLidSource lidSource;
    LidMonitor lid;
    SysfsThermalSource thermalSource;
    ThermalGuard thermal;
    DrmDisplaySource displays;
    LogindAssertions assertions;
    WakeAssertionManager wake;
};

}  // namespace
}  // namespace roduvera

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    roduvera::Options o;
    const QStringList args = app.arguments();
    // Options come as name and value pairs, and unknown names are skipped. The bound drops a last
    // name without a value: "--sysfs /a --lid" sets only sysfs.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const std::string value = args[i + 1].toStdString();
        if (args[i] == "--sysfs")
            o.sysfs = value;
        if (args[i] == "--lid")
            o.lid = value;
        if (args[i] == "--settings")
            o.settings = value;
        if (args[i] == "--interval-ms")
            o.intervalMs = std::stoi(value);
    }
    roduvera::Probe probe(o);
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Waiting on stdin through the event loop, not in a blocking read, lets the sources' own
    // events be handled between commands.
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input or a failed read ends the probe; a last line without its newline is never
        // run.
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        // A read may bring part of a line or several lines. After "pi" and then "ng\nheld\n", the
        // loop runs "ping" and "held" and leaves pending empty.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            probe.run(line);
        }
    });
    // Printed once the probe is built and stdin is watched, so a test can wait for it before
    // sending commands.
    roduvera::say("ready");
    return app.exec();
}

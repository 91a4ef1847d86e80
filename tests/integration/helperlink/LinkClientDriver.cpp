// Drives a HelperClient over the system bus, one command per line on standard input, one
// answer per line on standard output:
//   set 0|1            setDisableSleep      -> "set: ok" | "set: rejected: M" | "set: unreachable:
//   M" display            sleepDisplayNow      -> "display: ok" | "display: M" probe probeReachable
//   -> "probe: true" | "probe: false" sync 0|1 [secs]    setDisableSleepSync  -> "sync: true|false
//   MS" (MS = milliseconds taken) disconnect         disconnect           -> "disconnect: done"
//   ticks              how often the main queue's 50 ms tick has fired -> "ticks: N"
//   quit               ends the program
// An optional argument sets the transport's request time-out in milliseconds.
// Its executable is one the helper of the test build trusts as the application.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "HelperClient.h"
#include "QtMainQueue.h"
#include "SdBusHelperTransport.h"

namespace {

using roduvera::HelperClient;
using roduvera::HelperError;

void answer(const std::string& text) {
    std::cout << text << std::endl;
}

void run(HelperClient& client, const std::string& line, long ticks) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "set") {
        int value = 0;
        in >> value;
        client.setDisableSleep(value != 0, [](std::optional<HelperError> error) {
            if (!error) {
                answer("set: ok");
            } else {
                answer(std::string("set: ") +
                       (error->isUnreachable() ? "unreachable" : "rejected") + ": " +
                       error->message());
            }
        });
    } else if (command == "display") {
        client.sleepDisplayNow([](std::optional<std::string> message) {
            answer("display: " + message.value_or("ok"));
        });
    } else if (command == "probe") {
        client.probeReachable([](bool reachable) {
            answer(std::string("probe: ") + (reachable ? "true" : "false"));
        });
    } else if (command == "sync") {
        int value = 0;
        double timeout = 2.0;
        in >> value;
        const bool withTimeout = static_cast<bool>(in >> timeout);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = withTimeout ? client.setDisableSleepSync(value != 0, timeout)
                                    : client.setDisableSleepSync(value != 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        answer(std::string("sync: ") + (ok ? "true " : "false ") + std::to_string(took.count()));
    } else if (command == "disconnect") {
        client.disconnect();
        answer("disconnect: done");
    } else if (command == "ticks") {
        answer("ticks: " + std::to_string(ticks));
    } else if (command == "quit") {
        QCoreApplication::quit();
    } else if (!command.empty()) {
        answer("unknown command: " + command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    roduvera::QtMainQueue queue;
    roduvera::SdBusHelperTransport transport =
        argc > 1 ? roduvera::SdBusHelperTransport(std::chrono::milliseconds(std::stol(argv[1])))
                 : roduvera::SdBusHelperTransport();
    HelperClient client(transport, queue);

    // A tick on the main queue, as the application's timers are: it stops when anything blocks
    // the main thread.
    long ticks = 0;
    const auto ticking = queue.every(std::chrono::milliseconds(50), [&ticks] { ++ticks; });

    std::string buffer;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            run(client, line, ticks);
        }
    });
    answer("ready");
    return app.exec();
}

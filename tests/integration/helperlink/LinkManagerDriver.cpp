// Runs HelperManager operations against systemd on the system bus, one after another in the
// order given:
//   roduvera-link-manager state|raw|ensure|ensure!|reload|unregister ...
// "state" asks for the registration afresh; "ensure" registers as a background step would (no
// password may be asked), "ensure!" as a step the user takes (the desktop may ask); "reload" is
// always a background step and "unregister" always the user's. Prints "OP=RESULT" for each, and
// every log line as "log: LINE", in the order they happen.
#include <QCoreApplication>
#include <QTimer>

#include <functional>
#include <iostream>
#include <string>

#include "HelperManager.h"
#include "SystemdServiceManager.h"

namespace {

using roduvera::HelperManager;

const char* name(HelperManager::State state) {
    switch (state) {
        case HelperManager::State::enabled:
            return "enabled";
        case HelperManager::State::requiresApproval:
            return "requiresApproval";
        case HelperManager::State::notRegistered:
            return "notRegistered";
        case HelperManager::State::notFound:
            return "notFound";
        case HelperManager::State::unknown:
            return "unknown";
    }
    return "?";
}

class PrintingLog final : public roduvera::Log {
  public:
    using Log::line;
    void line(const std::string& text, Priority) override {
        std::cout << "log: " << text << std::endl;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    roduvera::SystemdServiceManager services;
    PrintingLog log;
    HelperManager manager(services, log);
    int status = 0;

    // Each result is printed after the log lines its operation wrote; the next operation
    // starts once it is in.
    std::function<void(int)> run = [&](int i) {
        if (i >= argc) {
            QCoreApplication::exit(status);
            return;
        }
        const std::string op = argv[i];
        const auto print = [&run, i, op](const std::string& result) {
            std::cout << op << "=" << result << std::endl;
            run(i + 1);
        };
        const auto printState = [print](HelperManager::State state) { print(name(state)); };
        if (op == "state") {
            manager.refresh(printState);
        } else if (op == "raw") {
            services.status([print](HelperManager::State state) {
                print(std::to_string(roduvera::statusCode(state)));
            });
        } else if (op == "ensure") {
            manager.ensureRegistered(roduvera::Interaction::none, printState);
        } else if (op == "ensure!") {
            manager.ensureRegistered(roduvera::Interaction::allowed, printState);
        } else if (op == "reload") {
            manager.reload(printState);
        } else if (op == "unregister") {
            manager.unregister([print](bool removed) { print(removed ? "true" : "false"); });
        } else {
            std::cerr << "unknown operation " << op << std::endl;
            status = 2;
            QCoreApplication::exit(status);
        }
    };
    // From the event loop, so that exiting always ends it.
    QTimer::singleShot(0, &app, [&run] { run(1); });
    return QCoreApplication::exec();
}

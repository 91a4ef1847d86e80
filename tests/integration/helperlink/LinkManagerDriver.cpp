// Runs HelperManager operations against systemd on the system bus, in the order given:
//   roduvera-link-manager state|ensure|reload|unregister ...
// Prints "OP=RESULT" for each, and every log line as "log: LINE", in the order they happen.
#include <QCoreApplication>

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

    for (int i = 1; i < argc; ++i) {
        // Each result is printed after the log lines its operation wrote.
        const std::string op = argv[i];
        std::string result;
        if (op == "state") {
            result = name(manager.state());
        } else if (op == "raw") {
            result = std::to_string(roduvera::statusCode(services.status()));
        } else if (op == "ensure") {
            result = name(manager.ensureRegistered());
        } else if (op == "reload") {
            result = name(manager.reload());
        } else if (op == "unregister") {
            result = manager.unregister() ? "true" : "false";
        } else {
            std::cerr << "unknown operation " << op << std::endl;
            return 2;
        }
        std::cout << op << "=" << result << std::endl;
    }
    return 0;
}

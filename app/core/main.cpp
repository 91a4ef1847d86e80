// The program roduvera: given a command, the command line's client of the running application
// (and what starts it); without one, the tray application, loaded from its module.

#include <dlfcn.h>

#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "Application.h"
#include "CommandLine.h"
#include "ControlClient.h"
#include "IniDefaultsStore.h"
#include "ProcExecutableLocation.h"
#include "roduvera/BuildConfig.h"

namespace {

using namespace roduvera;

int runClient(const CommandLine& line, char** argv) {
    // Qt gets no arguments: what follows run's "--" is the command's, whatever it looks like.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    ControlClient client(ProcExecutableLocation().resolvedPath(),
                         IniDefaultsStore::defaultFilePath());
    switch (line.action) {
        case CommandLine::Action::On:
            return client.on(line.limit);
        case CommandLine::Action::Off:
            return client.off();
        case CommandLine::Action::Status:
            return client.status(line.json);
        default:
            return client.run(line.limit, line.command);
    }
}

// The module stays loaded until the process ends: the application's objects live that long.
int runApplication(int argc, char** argv) {
    const std::string path(build::kApplicationModule);
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "roduvera: cannot load the application (%s)\n", ::dlerror());
        return 1;
    }
    auto* run = reinterpret_cast<decltype(&roduvera_run_application)>(
        ::dlsym(module, "roduvera_run_application"));
    if (run == nullptr) {
        std::fprintf(stderr, "roduvera: %s is not roduvera's application (%s)\n", path.c_str(),
                     ::dlerror());
        return 1;
    }
    return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments first: a mistake or a question about them needs no display and no bus.
    const CommandLine line = CommandLine::parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::App:
            return runApplication(argc, argv);
        case CommandLine::Action::Help:
            std::fputs(commandLineHelp().c_str(), stdout);
            return 0;
        case CommandLine::Action::Version:
            std::printf("roduvera %s\n", RODUVERA_VERSION);
            return 0;
        case CommandLine::Action::Mistake:
            std::fprintf(stderr, "%s\n", line.mistake.c_str());
            return 2;
        default:
            return runClient(line, argv);
    }
}

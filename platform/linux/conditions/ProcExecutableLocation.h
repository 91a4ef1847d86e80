#pragma once

#include <string>

#include "ExecutableLocation.h"
#include "TrustedExecutable.h"

namespace roduvera {

// The running program's location from the kernel's link to it, with every link resolved, and
// whether it passes the very check the helper makes of its clients.
class ProcExecutableLocation final : public ExecutableLocation {
  public:
    // link names the running executable; "/proc/self/exe" in the product. trusted is what the
    // helper accepts: this build's application executables and their owner.
    explicit ProcExecutableLocation(std::string link = "/proc/self/exe",
                                    trust::TrustedExecutables trusted = applicationExecutables());

    std::string resolvedPath() override;
    bool isTrustedInstall() override;

    static trust::TrustedExecutables applicationExecutables();

  private:
    std::string link_;
    trust::TrustedExecutables trusted_;
};

}  // namespace roduvera

#pragma once

#include <string>

#include "ExecutableLocation.h"

namespace roduvera {

// The running program's location from the kernel's link to it, with every link resolved.
class ProcExecutableLocation final : public ExecutableLocation {
  public:
    // link names the running executable; "/proc/self/exe" in the product.
    explicit ProcExecutableLocation(std::string link = "/proc/self/exe");

    std::string resolvedPath() override;

  private:
    std::string link_;
};

}  // namespace roduvera

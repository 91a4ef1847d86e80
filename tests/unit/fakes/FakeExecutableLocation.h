#pragma once

#include <string>
#include <utility>

#include "ExecutableLocation.h"

namespace roduvera::testing {

// Where the running executable is, as the test says; counts how often it was asked. The helper
// trusts the program only at trustedPath.
class FakeExecutableLocation final : public ExecutableLocation {
  public:
    FakeExecutableLocation() = default;
    explicit FakeExecutableLocation(std::string p) : path(std::move(p)) {}
    std::string resolvedPath() override {
        ++reads;
        return path;
    }
    bool isTrustedInstall() override {
        ++reads;
        return path == trustedPath;
    }
    std::string path = "/usr/bin/roduvera";
    std::string trustedPath = "/usr/bin/roduvera";
    int reads = 0;
};

}  // namespace roduvera::testing

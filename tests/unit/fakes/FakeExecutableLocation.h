#pragma once

#include <string>
#include <utility>

#include "ExecutableLocation.h"

namespace roduvera::testing {

// Where the running executable is, as the test says; counts how often it was asked.
class FakeExecutableLocation final : public ExecutableLocation {
  public:
    FakeExecutableLocation() = default;
    explicit FakeExecutableLocation(std::string p) : path(std::move(p)) {}
    std::string resolvedPath() override {
        ++reads;
        return path;
    }
    std::string path = "/usr/bin/roduvera";
    int reads = 0;
};

}  // namespace roduvera::testing

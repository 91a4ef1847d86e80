#pragma once

#include <string>

namespace roduvera {

class ExecutableLocation {
  public:
    virtual ~ExecutableLocation() = default;
    // Absolute path of the running program with every symbolic link resolved.
    virtual std::string resolvedPath() = 0;
};

}  // namespace roduvera

#pragma once

#include <string>

namespace roduvera {

class ExecutableLocation {
  public:
    virtual ~ExecutableLocation() = default;
    // Absolute path of the running program with every symbolic link resolved.
    virtual std::string resolvedPath() = 0;
    // Whether the running program is the installed executable the helper accepts as the
    // application: the one place roduvera can work from.
    virtual bool isTrustedInstall() = 0;
};

}  // namespace roduvera

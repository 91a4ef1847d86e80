#pragma once

#include <optional>

namespace roduvera {

class LidSource {
  public:
    virtual ~LidSource() = default;
    // True while the lid is closed; absent when the state cannot be read.
    virtual std::optional<bool> clamshellClosed() = 0;
};

}  // namespace roduvera

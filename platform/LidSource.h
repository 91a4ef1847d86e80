#pragma once

#include <functional>
#include <optional>

namespace roduvera {

class LidSource {
  public:
    // True while the lid is closed; absent when the state cannot be read.
    using Answer = std::function<void(std::optional<bool> closed)>;

    virtual ~LidSource() = default;
    // Reads the lid without blocking: answer runs once, on the main thread (possibly before
    // readClamshell returns). Answers come in the order asked.
    virtual void readClamshell(Answer answer) = 0;
};

}  // namespace roduvera

#pragma once

#include <string>

namespace roduvera {

// The system log: one line per diagnostic, written as it stands (never used as a format).
class Log {
  public:
    virtual ~Log() = default;
    virtual void line(const std::string& text) = 0;
};

}  // namespace roduvera

#pragma once

#include <string>

namespace roduvera {

// The system log: one line per diagnostic, written as it stands (never used as a format), at
// the journal priority that fits it. Most lines are plain information; refusals and failures
// someone should look at are warnings or errors.
class Log {
  public:
    enum class Priority { error, warning, notice, info };

    virtual ~Log() = default;
    virtual void line(const std::string& text, Priority priority) = 0;
    void line(const std::string& text) { line(text, Priority::info); }
};

}  // namespace roduvera

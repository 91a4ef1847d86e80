#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Log.h"

namespace roduvera::testing {

class RecordingLog final : public Log {
  public:
    using Log::line;
    void line(const std::string& text, Priority priority) override {
        lines.push_back(text);
        priorities.push_back(priority);
    }
    std::size_t count(const std::string& text) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
    // The priority of the line with the given text, the last one written when there are several.
    std::optional<Priority> priorityOf(const std::string& text) const {
        for (std::size_t i = lines.size(); i-- > 0;) {
            if (lines[i] == text) {
                return priorities[i];
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::vector<Priority> priorities;
};

}  // namespace roduvera::testing

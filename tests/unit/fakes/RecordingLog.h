#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Log.h"

namespace roduvera::testing {

class RecordingLog final : public Log {
  public:
    void line(const std::string& text) override { lines.push_back(text); }
    std::size_t count(const std::string& text) const {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
    std::vector<std::string> lines;
};

}  // namespace roduvera::testing

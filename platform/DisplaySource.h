#pragma once

#include <optional>
#include <vector>

namespace roduvera {

struct OnlineDisplay {
    bool builtIn = false;
};

class DisplaySource {
  public:
    virtual ~DisplaySource() = default;
    // The connected displays; absent when the query fails.
    virtual std::optional<std::vector<OnlineDisplay>> onlineDisplays() = 0;
};

}  // namespace roduvera

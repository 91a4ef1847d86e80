#pragma once

#include <optional>
#include <vector>

#include "DisplaySource.h"

namespace roduvera::testing {

// The displays online as the test sets them; the built-in panel alone unless told otherwise.
class FakeDisplaySource final : public DisplaySource {
  public:
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override { return displays; }
    std::optional<std::vector<OnlineDisplay>> displays =
        std::vector<OnlineDisplay>{OnlineDisplay{true}};
};

}  // namespace roduvera::testing

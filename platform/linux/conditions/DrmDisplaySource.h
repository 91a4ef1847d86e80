#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DisplaySource.h"

namespace roduvera {

// Connected displays from the DRM connectors under sysfsRoot/class/drm (card*-*): a connector
// whose status is "connected"; built in when it is an eDP, LVDS or DSI connector.
class DrmDisplaySource final : public DisplaySource {
  public:
    explicit DrmDisplaySource(std::string sysfsRoot);

    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override;

  private:
    std::string root_;
};

}  // namespace roduvera

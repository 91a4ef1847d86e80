/*
 * Lists the connected displays by reading sysfs afresh on each call: the directory names give the
 * connectors, and each status file says whether a display is attached. Names that are not
 * connectors are skipped, and the connector's prefix decides whether a display counts as built in.
 */
#include "DrmDisplaySource.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

// The connector name follows "cardN-", as in "card0-eDP-1" or "card1-HDMI-A-1".
std::optional<std::string_view> connectorOf(std::string_view entry) {
    const auto dash = entry.find('-');
    // The caller lists only names starting with "card", so the number begins at index 4:
    // "card0-eDP-1" has its dash at 5 and yields "eDP-1", while plain "card0" has none and is
    // skipped.
    if (dash == std::string_view::npos || dash == 4 || dash + 1 == entry.size()) {
        return std::nullopt;
    }
    for (const char c : entry.substr(4, dash - 4)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return entry.substr(dash + 1);
}

bool isBuiltIn(std::string_view connector) {
    // Laptop panels on any card, and the console of a virtual machine.
    constexpr std::array<std::string_view, 4> kPanels{"eDP-", "LVDS-", "DSI-", "Virtual-"};
    for (const std::string_view panel : kPanels) {
        if (connector.starts_with(panel)) {
            return true;
        }
    }
    return false;
}

}  // namespace

DrmDisplaySource::DrmDisplaySource(std::string sysfsRoot) : root_(std::move(sysfsRoot)) {}

std::optional<std::vector<OnlineDisplay>> DrmDisplaySource::onlineDisplays() {
    const std::filesystem::path drm = std::filesystem::path(root_) / "class" / "drm";
    const auto entries = sysfs::listNames(drm, "card");
    // No listing means unknown, unlike the empty list returned when nothing is connected.
    if (!entries) {
        return std::nullopt;
    }
    std::vector<OnlineDisplay> displays;
    for (const std::string& entry : *entries) {
        const auto connector = connectorOf(entry);
        if (!connector) {
            continue;
        }
        // A status file that cannot be read counts as not connected.
        if (sysfs::readTrimmed(drm / entry / "status").value_or("") != "connected") {
            continue;
        }
        displays.push_back(OnlineDisplay{.builtIn = isBuiltIn(*connector)});
    }
    return displays;
}

}  // namespace roduvera

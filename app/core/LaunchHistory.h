#pragma once

#include <string>

namespace roduvera::LaunchHistory {

// The history keys of the launch sequence in the settings domain; neither has a registered
// default, so an absent key reads false. Set true at the end of every normal launch.
inline const std::string kSeenWelcome = "seenWelcome";
// Set true by a launch after the first one (or with the helper enabled) and by every arming
// the helper confirmed; only uninstall, which removes the domain, clears it.
inline const std::string kHelperApprovedOnce = "helperApprovedOnce";

}  // namespace roduvera::LaunchHistory

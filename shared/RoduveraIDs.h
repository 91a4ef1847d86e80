// Names both programs must agree on, compiled into each of them.
#pragma once

#include <string>
#include <string_view>

#include "roduvera/BuildConfig.h"

namespace roduvera {

namespace RoduveraIDs {
inline constexpr std::string_view appBundleID = "it.ruvev.roduvera";
inline constexpr std::string_view helperBundleID = "it.ruvev.roduvera.helper";
// The helper's bus name is its identifier, by definition, so the two can never differ.
inline constexpr std::string_view machServiceName = helperBundleID;
inline constexpr std::string_view helperPlistName = "it.ruvev.roduvera.helper.plist";
inline constexpr std::string_view teamID = "R4AVU8DUVU";
// The application accepts only a helper of its own version; both come from the same build.
inline constexpr std::string_view helperVersion = build::kVersion;
}  // namespace RoduveraIDs

// The code-signing requirement one side demands of the other, built from a bundle identifier.
// On Linux each side checks the other against the trusted executables of the build instead
// (see linux/TrustedExecutable.h).
std::string roduveraRequirement(std::string_view identifier);

}  // namespace roduvera

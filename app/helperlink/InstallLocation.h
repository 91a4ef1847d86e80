#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "ExecutableLocation.h"

namespace roduvera::InstallLocation {

// The prefix tables of the original platform, kept beside this build's own tables.
inline constexpr std::array<const char*, 2> kMacApplicationsPrefixes{"/Applications/",
                                                                     "/System/Applications/"};
inline constexpr std::array<const char*, 1> kMacDiskImagePrefixes{"/Volumes/"};

// Where the running program lives, with every link resolved.
std::string bundlePath(ExecutableLocation& location);
bool isOnDiskImage(ExecutableLocation& location);
// This build's "Applications folder" is exactly what the helper trusts: the installed
// executable, and nothing else under the same folders.
bool isInApplications(ExecutableLocation& location);
bool cannotHostHelper(ExecutableLocation& location);

// The same rules over given prefix tables (each prefix with its trailing slash).
bool isOnDiskImage(ExecutableLocation& location, std::span<const char* const> diskImagePrefixes);
bool isInApplications(ExecutableLocation& location,
                      std::span<const char* const> applicationsPrefixes);
bool cannotHostHelper(ExecutableLocation& location,
                      std::span<const char* const> applicationsPrefixes);

// The rules themselves over a given path and prefix tables.
bool hasAnyPrefix(std::string_view path, std::span<const char* const> prefixes);

}  // namespace roduvera::InstallLocation

#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ExecutableLocation.h"

namespace roduvera::InstallLocation {

// Where the running program lives, with every link resolved.
std::string bundlePath(ExecutableLocation& location);
bool isOnDiskImage(ExecutableLocation& location);
bool isInApplications(ExecutableLocation& location);
bool cannotHostHelper(ExecutableLocation& location);

// The rules themselves over a given path and prefix tables.
bool hasAnyPrefix(std::string_view path, std::span<const char* const> prefixes);

}  // namespace roduvera::InstallLocation

/*
 * Answers where the running executable lives by comparing its resolved path with tables of folder
 * prefixes. The overloads that take a table apply the plain prefix rule. Those without one use
 * this build's disk image table or, for the Applications question, leave the decision to the
 * location object.
 */
#include "InstallLocation.h"

#include "roduvera/BuildConfig.h"

namespace roduvera::InstallLocation {

std::string bundlePath(ExecutableLocation& location) {
    return location.resolvedPath();
}

// A case-sensitive text comparison that knows nothing of folders, so the trailing slash counts:
// "/Volumes/" matches "/Volumes/x" but not "/Volumes2/x". An empty table matches nothing.
bool hasAnyPrefix(std::string_view path, std::span<const char* const> prefixes) {
    for (const char* prefix : prefixes) {
        if (path.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool isOnDiskImage(ExecutableLocation& location, std::span<const char* const> diskImagePrefixes) {
    return hasAnyPrefix(bundlePath(location), diskImagePrefixes);
}

bool isInApplications(ExecutableLocation& location,
                      std::span<const char* const> applicationsPrefixes) {
    // Each prefix is tried on a freshly resolved path, in table order, stopping at the first
    // that matches.
    for (const char* prefix : applicationsPrefixes) {
        if (bundlePath(location).starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool cannotHostHelper(ExecutableLocation& location,
                      std::span<const char* const> applicationsPrefixes) {
    return !isInApplications(location, applicationsPrefixes);
}

bool isOnDiskImage(ExecutableLocation& location) {
    return isOnDiskImage(location, build::kDiskImagePrefixes);
}

bool isInApplications(ExecutableLocation& location) {
    return location.isTrustedInstall();
}

bool cannotHostHelper(ExecutableLocation& location) {
    return !isInApplications(location);
}

}  // namespace roduvera::InstallLocation

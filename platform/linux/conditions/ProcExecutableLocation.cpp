#include "ProcExecutableLocation.h"

#include <filesystem>
#include <system_error>

#include "roduvera/BuildConfig.h"

namespace roduvera {

ProcExecutableLocation::ProcExecutableLocation(std::string link, trust::TrustedExecutables trusted)
    : link_(std::move(link)), trusted_(trusted) {}

trust::TrustedExecutables ProcExecutableLocation::applicationExecutables() {
    return {build::kTrustedAppExecutables, build::kTrustedOwnerUid};
}

bool ProcExecutableLocation::isTrustedInstall() {
    return trust::isTrustedExecutable(link_, trusted_);
}

std::string ProcExecutableLocation::resolvedPath() {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(link_, ec);
    if (!ec) {
        return resolved.string();
    }
    // A program whose file was replaced or deleted while it runs: the kernel's link text is the
    // last path it had. An empty answer lies under no prefix, so it is never taken as installed.
    const std::filesystem::path target = std::filesystem::read_symlink(link_, ec);
    return ec ? std::string() : target.string();
}

}  // namespace roduvera

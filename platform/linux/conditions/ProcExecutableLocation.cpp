#include "ProcExecutableLocation.h"

#include <filesystem>
#include <system_error>

namespace roduvera {

ProcExecutableLocation::ProcExecutableLocation(std::string link) : link_(std::move(link)) {}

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

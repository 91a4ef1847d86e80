#include "HelperPeerCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "roduvera/BuildConfig.h"

namespace roduvera::HelperPeerCheck {

namespace {

bool isTrustedPath(const std::string& path) {
    return std::any_of(build::kTrustedHelperExecutables.begin(),
                       build::kTrustedHelperExecutables.end(),
                       [&path](std::string_view trusted) { return path == trusted; });
}

// A trusted executable must belong to the trusted owner and be writable by nobody else.
bool isSoundFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == build::kTrustedOwnerUid &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string firstArgument(const std::string& procDir) {
    std::ifstream in(procDir + "/cmdline", std::ios::binary);
    std::string arg0;
    std::getline(in, arg0, '\0');
    return arg0;
}

}  // namespace

bool isTrustedHelper(uid_t uid, pid_t pid) {
    if (uid != build::kTrustedOwnerUid || pid <= 0) {
        return false;
    }
    const std::string procDir = "/proc/" + std::to_string(pid);
    const std::string exeLink = procDir + "/exe";

    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink(exeLink, ec);
    if (!ec) {
        // stat() through the link reaches the very file the process runs, even if its path
        // has been replaced since; a deleted file reads "... (deleted)" and matches nothing.
        struct stat st {};
        return isTrustedPath(exe.string()) && ::stat(exeLink.c_str(), &st) == 0 && isSoundFile(st);
    }
    if (ec.value() != EACCES && ec.value() != EPERM) {
        return false;
    }
    const std::string program = firstArgument(procDir);
    struct stat st {};
    return isTrustedPath(program) && ::stat(program.c_str(), &st) == 0 && isSoundFile(st);
}

}  // namespace roduvera::HelperPeerCheck

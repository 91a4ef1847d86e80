/*
 * Decides from /proc and the file system whether a process runs a listed executable. The full
 * check reads the process's link, looks its target up in the list, compares the running file with
 * the installed one, then tests type, owner and mode, and returns at the first test that fails.
 * The check for an owner's process compares the uid first, uses the full check where the link can
 * be read, and turns to the command line only where permission is refused.
 */
#include "TrustedExecutable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace roduvera::trust {
namespace {

bool isListed(const std::filesystem::path& path, const TrustedExecutables& trusted) {
    return std::any_of(trusted.paths.begin(), trusted.paths.end(),
                       [&path](const char* listed) { return path == listed; });
}

// A trusted executable belongs to the owner and nobody else may write it.
bool isSoundFile(const struct stat& st, uid_t owner) {
    return S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// cmdline ends each argument with a NUL, so "/a/b\0-x\0" gives "/a/b". The result is empty when
// the file cannot be opened.
std::string firstArgument(const std::filesystem::path& processDir) {
    std::ifstream in(processDir / "cmdline", std::ios::binary);
    std::string arg0;
    std::getline(in, arg0, '\0');
    return arg0;
}

}  // namespace

ExecutableCheck checkExecutable(const std::filesystem::path& processExe,
                                const TrustedExecutables& trusted) {
    using V = ExecutableVerdict;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(processExe, ec);
    if (ec) {
        return {ec.value() == ENOENT || ec.value() == ESRCH ? V::processGone : V::unreadable, {}};
    }
    // A replaced or deleted executable reads "<path> (deleted)".
    static constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = target.string();
    if (text.ends_with(kDeleted)) {
        std::filesystem::path was = text.substr(0, text.size() - kDeleted.size());
        // Cutting the suffix's 10 characters turns "/a/b (deleted)" back into "/a/b", so a listed
        // program replaced while running is told apart from one never listed.
        return {isListed(was, trusted) ? V::replaced : V::notListed, was};
    }
    if (!isListed(target, trusted)) {
        return {V::notListed, target};
    }
    // stat() through the link reaches the very file the process runs; it and the file now at
    // the trusted path must be one.
    struct stat running {};
    struct stat installed {};
    if (::stat(processExe.c_str(), &running) != 0) {
        // The link names a file that is not there any more.
        return {errno == ENOENT ? V::replaced : V::unreadable, target};
    }
    // Inode numbers are unique only within one file system, so the device must match too.
    if (::stat(target.c_str(), &installed) != 0 || running.st_dev != installed.st_dev ||
        running.st_ino != installed.st_ino) {
        return {V::replaced, target};
    }
    // These last tests use the stat taken through the link, so they describe the file being run
    // even if the path changes meanwhile.
    if (!S_ISREG(running.st_mode)) {
        return {V::notRegularFile, target};
    }
    if (running.st_uid != trusted.owner) {
        return {V::notOwned, target};
    }
    if ((running.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {V::writable, target};
    }
    return {V::trusted, target};
}

bool isTrustedOwnerProcess(const std::filesystem::path& processDir, uid_t uid,
                           const TrustedExecutables& trusted) {
    if (uid != trusted.owner) {
        return false;
    }
    const std::filesystem::path exeLink = processDir / "exe";
    std::error_code ec;
    (void)std::filesystem::read_symlink(exeLink, ec);
    if (!ec) {
        return isTrustedExecutable(exeLink, trusted);
    }
    // Only a refused permission leads on to the first argument; another error, such as ENOENT for
    // a process that has ended, is a plain no.
    if (ec.value() != EACCES && ec.value() != EPERM) {
        return false;
    }
    const std::filesystem::path program = firstArgument(processDir);
    struct stat st {};
    return isListed(program, trusted) && ::stat(program.c_str(), &st) == 0 &&
           isSoundFile(st, trusted.owner);
}

}  // namespace roduvera::trust

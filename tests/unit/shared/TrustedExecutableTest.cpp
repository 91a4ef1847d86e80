// The check both programs make of their peer's executable, over a temporary tree that stands in
// for /proc/PID: its exe link, its cmdline and the executable it names.
#include "TrustedExecutable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace roduvera::trust {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// dir/roduvera, the trusted executable; dir/proc, the process running it.
struct ProcessTree {
    ProcessTree() {
        std::string pattern = (fs::temp_directory_path() / "roduvera-unit-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        exe = dir / "roduvera";
        write(exe, "#!/bin/true\n");
        fs::permissions(exe, fs::perms(0755));
        proc = dir / "proc";
        fs::create_directory(proc);
        fs::create_symlink(exe, proc / "exe");
        write(proc / "cmdline", exe.string() + '\0' + "--flag" + '\0');
        exePath = exe.string();
        paths = {"/usr/bin/roduvera", exePath.c_str()};
    }
    ~ProcessTree() {
        std::error_code ec;
        fs::current_path(startDir, ec);
        fs::remove_all(dir, ec);
    }
    void pointLinkAt(const fs::path& target) const {
        fs::remove(proc / "exe");
        fs::create_symlink(target, proc / "exe");
    }

    fs::path startDir = fs::current_path();
    fs::path dir;
    fs::path exe;
    fs::path proc;
    std::string exePath;
    std::array<const char*, 2> paths{};
    uid_t owner = getuid();
    uid_t peer = getuid();
};

struct Case {
    const char* name;
    std::function<void(ProcessTree&)> arrange;
    bool trustedExecutable;     // what isTrustedExecutable says of proc/exe
    bool trustedOwnerProcess;   // what isTrustedOwnerProcess says of proc
    ExecutableVerdict verdict;  // the first fault checkExecutable finds with proc/exe
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

void setMode(ProcessTree& t, int mode) {
    fs::permissions(t.exe, fs::perms(mode));
}

const Case kCases[] = {
    {"ListedExecutableOfTheOwner", [](ProcessTree&) {}, true, true, ExecutableVerdict::trusted},
    {"GroupMayWrite", [](ProcessTree& t) { setMode(t, 0775); }, false, false,
     ExecutableVerdict::writable},
    {"OthersMayWrite", [](ProcessTree& t) { setMode(t, 0757); }, false, false,
     ExecutableVerdict::writable},
    {"AllMayWrite", [](ProcessTree& t) { setMode(t, 0777); }, false, false,
     ExecutableVerdict::writable},
    {"AnotherOwnersFile",
     [](ProcessTree& t) {
         t.owner = getuid() + 1;
         t.peer = t.owner;
     },
     false, false, ExecutableVerdict::notOwned},
    {"PeerRunsAsAnotherUser", [](ProcessTree& t) { t.peer = getuid() + 1; }, true, false,
     ExecutableVerdict::trusted},
    {"NotListed",
     [](ProcessTree& t) {
         fs::copy_file(t.exe, t.dir / "roduvera-copy");
         t.pointLinkAt(t.dir / "roduvera-copy");
     },
     false, false, ExecutableVerdict::notListed},
    {"NotARegularFile",
     [](ProcessTree& t) {
         fs::remove(t.exe);
         fs::create_directory(t.exe);
         fs::permissions(t.exe, fs::perms(0755));
     },
     false, false, ExecutableVerdict::notRegularFile},
    {"DeletedSinceItStarted", [](ProcessTree& t) { fs::remove(t.exe); }, false, false,
     ExecutableVerdict::replaced},
    {"ExeIsNoLink",
     [](ProcessTree& t) {
         fs::remove(t.proc / "exe");
         fs::copy_file(t.exe, t.proc / "exe");
     },
     false, false, ExecutableVerdict::unreadable},
    // A missing link is no permission problem, so the first argument does not stand in for it.
    {"NoExeLink", [](ProcessTree& t) { fs::remove(t.proc / "exe"); }, false, false,
     ExecutableVerdict::processGone},
    // The link reads a listed path, but the process runs another file than the one there (as a
    // process in another mount namespace does): the link's relative target resolves beside the
    // link, the listed one in the current folder.
    {"AnotherFileThanTheOneAtThePath",
     [](ProcessTree& t) {
         fs::copy_file(t.exe, t.proc / "roduvera");
         fs::current_path(t.dir);
         t.pointLinkAt("roduvera");
         t.paths = {"/usr/bin/roduvera", "roduvera"};
     },
     false, false, ExecutableVerdict::replaced},
};

class TrustedExecutableTest : public ::testing::TestWithParam<Case> {};

TEST_P(TrustedExecutableTest, Decides) {
    ProcessTree tree;
    GetParam().arrange(tree);
    const TrustedExecutables trusted{tree.paths, tree.owner};
    EXPECT_EQ(isTrustedExecutable(tree.proc / "exe", trusted), GetParam().trustedExecutable);
    EXPECT_EQ(checkExecutable(tree.proc / "exe", trusted).verdict, GetParam().verdict);
    EXPECT_EQ(isTrustedOwnerProcess(tree.proc, tree.peer, trusted), GetParam().trustedOwnerProcess);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedExecutableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roduvera::trust

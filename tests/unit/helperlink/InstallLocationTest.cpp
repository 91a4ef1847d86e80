/*
 * Checks how a resolved executable path is judged: installed, unable to host the helper, or on a
 * disk image. The table tests feed fixed paths through a fake location, once against explicit
 * macOS prefix lists and once through the overloads that take only the location. The later tests
 * use the /proc-based location on real links and permissions in a temporary tree. Throughout the
 * tables, being unable to host the helper is expected to be the exact opposite of being installed.
 */
#include <gtest/gtest.h>

#include "CaseName.h"

#include <unistd.h>

#include <filesystem>

#include "FakeExecutableLocation.h"
#include "InstallLocation.h"
#include "ProcExecutableLocation.h"
#include "TempTree.h"
#include "roduvera/BuildConfig.h"

namespace roduvera {
namespace {

namespace IL = InstallLocation;

using testing::FakeExecutableLocation;

struct LocationCase {
    const char* what;  // the resolved path
    bool inApplications;
    bool onDiskImage;
};

// One location object answers all the questions, so an earlier query must not change the answer to
// a later one. The path is streamed into the first three checks because a bare true/false mismatch
// would not show which path was judged.
void expectCase(const LocationCase& c, std::span<const char* const> applications,
                std::span<const char* const> diskImages) {
    FakeExecutableLocation location(c.what);
    EXPECT_EQ(IL::isInApplications(location, applications), c.inApplications) << c.what;
    EXPECT_EQ(IL::cannotHostHelper(location, applications), !c.inApplications) << c.what;
    EXPECT_EQ(IL::isOnDiskImage(location, diskImages), c.onDiskImage) << c.what;
    // The path comes back unchanged here, the empty one included.
    EXPECT_EQ(IL::bundlePath(location), c.what);
}

class MacTables : public ::testing::TestWithParam<LocationCase> {};

TEST_P(MacTables, FollowThePrefixRules) {
    expectCase(GetParam(), IL::kMacApplicationsPrefixes, IL::kMacDiskImagePrefixes);
}

// The near misses matter most: "/ApplicationsOld/..." shares the letters of "/Applications/" but
// not its closing slash, "/Volumes" has nothing after the name, and an Applications folder inside
// a home folder does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacTables,
    ::testing::Values(LocationCase{"/Applications/roduvera.app", true, false},
                      LocationCase{"/System/Applications/roduvera.app", true, false},
                      LocationCase{"/Users/ann/Applications/roduvera.app", false, false},
                      LocationCase{"/Volumes/roduvera/roduvera.app", false, true},
                      LocationCase{"/ApplicationsOld/roduvera.app", false, false},
                      LocationCase{"/Volumes", false, false},
                      LocationCase{"/applications/roduvera.app", false, false},
                      LocationCase{"", false, false}),
    testing::caseName<LocationCase>);

// On Linux the installed executable the helper trusts is the one place roduvera works from; the
// fake trusts /usr/bin/roduvera only. Disk images are removable media and AppImage mounts.
class LinuxTables : public ::testing::TestWithParam<LocationCase> {};

// No prefix list is passed for the installed question, so the answer comes from the location's own
// trust. That is a whole-path match: "/usr/bin/roduvera2" begins with the trusted path and is
// still refused.
TEST_P(LinuxTables, FollowTheHelpersTrustAndTheDiskImagePrefixes) {
    FakeExecutableLocation location(GetParam().what);
    EXPECT_EQ(IL::isInApplications(location), GetParam().inApplications);
    EXPECT_EQ(IL::cannotHostHelper(location), !GetParam().inApplications);
    EXPECT_EQ(IL::isOnDiskImage(location), GetParam().onDiskImage);
}

// The AppImage mount path ends in "/usr/bin/roduvera" yet is not installed, since only the
// complete path counts. "/media" alone is not an image, because the prefix needs something below
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinuxTables,
    ::testing::Values(LocationCase{"/usr/bin/roduvera", true, false},
                      LocationCase{"/usr/local/bin/roduvera", false, false},
                      LocationCase{"/usr/bin/roduvera2", false, false},
                      LocationCase{"/opt/roduvera/bin/roduvera", false, false},
                      LocationCase{"/home/ann/.local/bin/roduvera", false, false},
                      LocationCase{"/home/ann/Downloads/roduvera", false, false},
                      LocationCase{"/usrlocal/roduvera", false, false},
                      LocationCase{"/media/ann/stick/roduvera", false, true},
                      LocationCase{"/run/media/ann/stick/roduvera", false, true},
                      LocationCase{"/tmp/.mount_roduvXYZ/usr/bin/roduvera", false, true},
                      LocationCase{"/media", false, false},
                      LocationCase{"/tmp/roduvera", false, false}),
    testing::caseName<LocationCase>);

// The read counter exposes the search: a match on the first prefix stops after one read, while a
// match on the second costs two, because the path is asked for again for each prefix tried.
TEST(InstallLocation, TriesApplicationPrefixesInOrderOnAFreshPathEach) {
    FakeExecutableLocation first("/Applications/roduvera.app");
    EXPECT_TRUE(IL::isInApplications(first, IL::kMacApplicationsPrefixes));
    EXPECT_EQ(first.reads, 1);
    FakeExecutableLocation second("/System/Applications/roduvera.app");
    EXPECT_TRUE(IL::isInApplications(second, IL::kMacApplicationsPrefixes));
    EXPECT_EQ(second.reads, 2);
}

TEST(InstallLocation, HasAnyPrefixIsCaseSensitiveAndNeedsTheSlash) {
    EXPECT_TRUE(IL::hasAnyPrefix("/Volumes/x", IL::kMacDiskImagePrefixes));
    EXPECT_FALSE(IL::hasAnyPrefix("/volumes/x", IL::kMacDiskImagePrefixes));
    EXPECT_FALSE(IL::hasAnyPrefix("/VolumesX/x", IL::kMacDiskImagePrefixes));
    // An empty prefix list matches nothing.
    EXPECT_FALSE(IL::hasAnyPrefix("/x", {}));
}

// Links are judged by their targets: the folders of a temporary tree stand in for an
// Applications folder and a download folder.
TEST(InstallLocation, LinksAreJudgedByTheirResolvedTarget) {
    testing::TempTree tree;
    tree.write("apps/real/roduvera", "#!");
    tree.write("downloads/roduvera", "#!");
    namespace fs = std::filesystem;
    // Three shapes of link: one leaving the apps folder, a folder link leading into it, and a link
    // to a link.
    fs::create_symlink(tree.root() / "downloads/roduvera", tree.root() / "apps/link-out");
    fs::create_symlink(tree.root() / "apps/real", tree.root() / "downloads/link-in");
    fs::create_symlink(tree.root() / "apps/link-out", tree.root() / "apps/chain");

    // The closing slash keeps the entry from matching a sibling folder whose name merely starts
    // with "apps". The table below borrows this string's characters, so the string must outlive it
    // unchanged.
    const std::string apps = (tree.root() / "apps").string() + "/";
    const std::array<const char*, 1> table{apps.c_str()};

    ProcExecutableLocation linkOut((tree.root() / "apps/link-out").string());
    EXPECT_EQ(linkOut.resolvedPath(), (tree.root() / "downloads/roduvera").string());
    EXPECT_FALSE(IL::isInApplications(linkOut, table));
    EXPECT_TRUE(IL::cannotHostHelper(linkOut, table));

    // Following one link would stop at apps/link-out, still inside the folder; only full
    // resolution reaches downloads/roduvera.
    ProcExecutableLocation chain((tree.root() / "apps/chain").string());
    EXPECT_FALSE(IL::isInApplications(chain, table));

    // Here the link is a folder in the middle of the path, not the last component.
    ProcExecutableLocation linkIn((tree.root() / "downloads/link-in/roduvera").string());
    EXPECT_EQ(linkIn.resolvedPath(), (tree.root() / "apps/real/roduvera").string());
    EXPECT_TRUE(IL::isInApplications(linkIn, table));
}

// The installed executable counts as installed by the very check the helper makes: listed, the
// owner's, and writable by nobody else. A copy elsewhere or a loosened file does not. The links
// stand in for the kernel's /proc/self/exe.
TEST(InstallLocation, InstalledMeansWhatTheHelperTrusts) {
    testing::TempTree tree;
    tree.write("usr/bin/roduvera", "#!");
    tree.write("home/ann/roduvera", "#!");
    namespace fs = std::filesystem;
    const std::string installed = (tree.root() / "usr/bin/roduvera").string();
    // The mode is set explicitly so that the umask of whoever runs the test cannot decide the
    // result.
    fs::permissions(installed, fs::perms(0755));
    fs::permissions(tree.root() / "home/ann/roduvera", fs::perms(0755));
    fs::create_symlink(installed, tree.root() / "exe-installed");
    fs::create_symlink(tree.root() / "home/ann/roduvera", tree.root() / "exe-copy");
    const std::array<const char*, 1> listed{installed.c_str()};
    const trust::TrustedExecutables trusted{listed, ::getuid()};

    ProcExecutableLocation atInstall((tree.root() / "exe-installed").string(), trusted);
    EXPECT_TRUE(IL::isInApplications(atInstall));
    ProcExecutableLocation copy((tree.root() / "exe-copy").string(), trusted);
    EXPECT_TRUE(IL::cannotHostHelper(copy));
    // Same file and same list, but the expected owner is one uid higher, so ownership alone causes
    // the refusal.
    ProcExecutableLocation otherOwner((tree.root() / "exe-installed").string(),
                                      trust::TrustedExecutables{listed, ::getuid() + 1});
    EXPECT_TRUE(IL::cannotHostHelper(otherOwner));
    // This location already answered yes above. The changed answer shows that permissions are
    // looked at on each query, not remembered from construction.
    fs::permissions(installed, fs::perms(0775));
    EXPECT_TRUE(IL::cannotHostHelper(atInstall)) << "writable by its group";
}

// Without arguments the location describes the running process. The path must already be
// canonical, and the expected file name ties this test to the name of the test program.
TEST(InstallLocation, RunningTestProgramResolvesToItsOwnFile) {
    ProcExecutableLocation self;
    const std::string path = self.resolvedPath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    EXPECT_EQ(std::filesystem::canonical(path).string(), path);
    EXPECT_EQ(std::filesystem::path(path).filename(), "helperlink_tests");
    EXPECT_FALSE(self.isTrustedInstall()) << "the helper trusts only the application";
}

}  // namespace
}  // namespace roduvera

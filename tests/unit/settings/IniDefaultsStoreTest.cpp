/*
 * Exercises the INI-backed settings store against real files in a temporary tree. Most tests write
 * or damage the file, open a store on it, read through the Settings accessors and then open a
 * second store to see what reached the disk. Change notifications go through a manual queue, so an
 * observer's counter moves only after the queue is run. Files that cannot be settings must be
 * moved aside with one warning, and the last tests replace the file from outside while a store is
 * open, which needs a running Qt event loop.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "IniDefaultsStore.h"
#include "ManualQueue.h"
#include "RecordingLog.h"
#include "Settings.h"
#include "TempTree.h"

namespace roduvera {
namespace {

using testing::ManualQueue;
namespace fs = std::filesystem;

// A missing file gives an empty string, just as an empty file does, so callers that care about
// existence check it separately.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// While it lives, the calling thread cannot read past a file's permissions, as an ordinary user
// cannot: root's CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are out of its effective set, and come
// back after.
class FilePermissionsHold {
  public:
    // The zeroed header has pid 0, which means the calling thread. Version 3 of the interface
    // passes the capability sets as two 32-bit halves, hence the arrays of two. If the sets cannot
    // be read, nothing is changed and held() stays false.
    FilePermissionsHold() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32, so they sit in the first half. Only the
        // effective set is lowered; the permitted set keeps them, and that is what allows the
        // destructor to raise them again.
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        held_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    // Restores only after a successful lowering; otherwise saved_ may never have been filled.
    ~FilePermissionsHold() {
        if (held_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    // A copy would give the capabilities back at its own end while the original is still meant to
    // hold them.
    FilePermissionsHold(const FilePermissionsHold&) = delete;
    FilePermissionsHold& operator=(const FilePermissionsHold&) = delete;
    bool held() const { return held_; }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool held_ = false;
};

// Every test gets its own tree, queue and log. Stores are locals of the tests, so they are gone
// before the queue and log they were given.
class IniDefaultsStoreTest : public ::testing::Test {
  protected:
    fs::path dir() const { return tree.root() / "it.ruvev.roduvera"; }
    fs::path file() const { return dir() / "roduvera.conf"; }
    // Each call builds a new store on the same path, which stands in for a restart of the
    // application. Defaults are registered every time because they live in memory and not in the
    // file.
    std::unique_ptr<IniDefaultsStore> open() {
        auto s = std::make_unique<IniDefaultsStore>(queue, log, file().string());
        Settings::registerDefaults(*s);
        return s;
    }
    // Goes around the store to plant exact bytes, creating the folder first and dropping any
    // earlier content.
    void writeRaw(const std::string& text) const {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    }

    testing::TempTree tree;
    ManualQueue queue;
    testing::RecordingLog log;
};

TEST_F(IniDefaultsStoreTest, DefaultPathIsTheDomainInTheUserConfigFolder) {
    ::setenv("XDG_CONFIG_HOME", tree.str().c_str(), 1);
    EXPECT_EQ(IniDefaultsStore::defaultFilePath(), file().string());
    ManualQueue q;
    // The variable must still be set here, since a store built without a path works out the
    // default one itself.
    IniDefaultsStore store(q, log);
    EXPECT_EQ(store.filePath(), file().string());
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(IniDefaultsStoreTest, ValuesPersistAcrossInstancesAndDefaultsAreNeverWritten) {
    {
        // The inner scope ends the store before the file is read, so the text checked is what
        // remains after it is gone.
        auto store = open();
        store->setBool(Settings::Key::allowOnBattery, true);
        store->setInteger(Settings::Key::batteryFloorPercent, 35);
    }
    const std::string text = readFile(file());
    EXPECT_NE(text.find("allowOnBattery=true"), std::string::npos) << text;
    EXPECT_NE(text.find("batteryFloorPercent=35"), std::string::npos) << text;
    // These keys were registered but never set. Writing them would freeze today's defaults into
    // the user's file.
    EXPECT_EQ(text.find("screenOffOnLidClose"), std::string::npos) << text;
    EXPECT_EQ(text.find("keepAwakeLidOpen"), std::string::npos) << text;

    auto again = open();
    EXPECT_TRUE(Settings::allowOnBattery(*again));
    EXPECT_EQ(Settings::batteryFloorPercent(*again), 35);
    // Absent from the file, so this true comes from the registered default.
    EXPECT_TRUE(Settings::screenOffOnLidClose(*again));
}

TEST_F(IniDefaultsStoreTest, WritesReplaceTheFileWholeAndLeaveNoTemporaries) {
    auto store = open();
    store->setBool(Settings::Key::allowOnBattery, true);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    store->setInteger(Settings::Key::batteryFloorPercent, 50);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // A new file renamed over the old one: a reader sees the old or the new, never a mix.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The listing must hold the settings file and nothing else, which catches a temporary left
    // behind under whatever name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"roduvera.conf"});
}

TEST_F(IniDefaultsStoreTest, ObserversAreToldOnTheMainQueueUntilTheyLetGo) {
    auto store = open();
    int told = 0;
    auto sub = store->observe([&] { ++told; });
    store->setBool(Settings::Key::keepAwakeLidOpen, false);
    EXPECT_EQ(told, 0);  // not from inside the write
    queue.runReady();
    EXPECT_EQ(told, 1);
    // Removing the domain counts as a change too and is announced the same way.
    store->removePersistentDomain();
    queue.runReady();
    EXPECT_EQ(told, 2);
    // The change is queued before the subscription is dropped. Running the queue afterwards must
    // not reach the observer, so letting go also cancels notices already on their way.
    store->setBool(Settings::Key::keepAwakeLidOpen, true);
    sub.reset();
    queue.runReady();
    EXPECT_EQ(told, 2);
}

TEST_F(IniDefaultsStoreTest, RemovingTheDomainDeletesTheFile) {
    auto store = open();
    store->setBool(Settings::Key::allowOnBattery, true);
    ASSERT_TRUE(fs::exists(file()));
    store->removePersistentDomain();
    EXPECT_FALSE(fs::exists(file()));
    // With the stored true gone, the value falls back to the registered false at once, without
    // reopening.
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    // Registered defaults stay in memory.
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 20);
    auto fresh = open();
    EXPECT_FALSE(Settings::allowOnBattery(*fresh));
}

// The three values that do not parse each fall back alone; they do not spoil their neighbours.
TEST_F(IniDefaultsStoreTest, ForeignValuesReadAsDefaultsAndSurviveTheNextWrite) {
    writeRaw(
        "[General]\n"
        "batteryFloorPercent=plenty\n"
        "allowOnBattery=perhaps\n"
        "keepAwakeLidOpen=false\n"
        "screenOffOnLidClose=@ByteArray(\\0\\x1)\n"
        "seenWelcome=true\n");
    auto store = open();
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 20);
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    EXPECT_TRUE(Settings::screenOffOnLidClose(*store));
    EXPECT_FALSE(Settings::keepAwakeLidOpen(*store));  // the readable value still counts

    // Writing an unrelated key replaces the whole file, so the store has to carry along text it
    // could not interpret, such as "plenty", as well as keys it was not asked about.
    store->setBool(Settings::Key::keepScreenOnLidOpen, true);
    auto again = open();
    EXPECT_TRUE(Settings::keepScreenOnLidOpen(*again));
    EXPECT_FALSE(Settings::keepAwakeLidOpen(*again));
    EXPECT_TRUE(again->boolForKey("seenWelcome"));
    const std::string text = readFile(file());
    EXPECT_NE(text.find("batteryFloorPercent=plenty"), std::string::npos) << text;
}

// Each expected value differs from its registered default (20, false, true, true), so a spelling
// that was not understood would show up as a failure. The quotes keep the spaces around 30, which
// the number reading must then ignore.
TEST_F(IniDefaultsStoreTest, OtherSpellingsOfNumbersAndBooleansAreRead) {
    writeRaw(
        "[General]\n"
        "batteryFloorPercent=\" 30 \"\n"
        "allowOnBattery=1\n"
        "keepAwakeLidOpen=FALSE\n"
        "screenOffOnLidClose=no\n");
    auto store = open();
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 30);
    EXPECT_TRUE(Settings::allowOnBattery(*store));
    EXPECT_FALSE(Settings::keepAwakeLidOpen(*store));
    EXPECT_FALSE(Settings::screenOffOnLidClose(*store));
}

TEST_F(IniDefaultsStoreTest, CorruptedFileReadsAsDefaultsAndTheNextWriteKeepsWhatWasReadable) {
    // The length is passed because the bytes include a zero, where a plain C string would end. The
    // literal is split after \x7f because the E that follows would otherwise be read as another
    // hex digit.
    writeRaw(std::string("\x7f"
                         "ELF\x01\x02\x00\xff\xfe garbage [[[ ===\n",
                         25) +
             "batteryFloorPercent=40\n[unterminated\n\x01\x02=\x03\n");
    auto store = open();
    EXPECT_TRUE(Settings::screenOffOnLidClose(*store));
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    EXPECT_TRUE(Settings::keepAwakeLidOpen(*store));
    // Whether the line after the garbage is still readable is left open: 20 means it was lost, 40
    // that it was recovered. The reading is kept so that the rewrite below can be held to the same
    // answer.
    const int floorBefore = Settings::batteryFloorPercent(*store);
    EXPECT_TRUE(floorBefore == 20 || floorBefore == 40) << floorBefore;

    store->setBool(Settings::Key::allowOnBattery, true);
    auto again = open();
    EXPECT_TRUE(Settings::allowOnBattery(*again));
    EXPECT_EQ(Settings::batteryFloorPercent(*again), floorBefore);
}

TEST_F(IniDefaultsStoreTest, EmptyFileReadsAsDefaults) {
    writeRaw("");
    auto store = open();
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 20);
    EXPECT_TRUE(Settings::keepAwakeLidOpen(*store));
}

TEST_F(IniDefaultsStoreTest, UnwritablePlaceKeepsValuesInMemoryAndTheNextWriteSavesThemAll) {
    // A plain file where the domain's folder should be: nothing can be created under it,
    // whoever runs the test.
    tree.write("it.ruvev.roduvera", "in the way");
    auto store = open();
    int told = 0;
    auto sub = store->observe([&] { ++told; });
    store->setBool(Settings::Key::allowOnBattery, true);
    store->setInteger(Settings::Key::batteryFloorPercent, 55);
    queue.runReady();
    // Both changes are announced although neither could be saved, because the value in memory did
    // change.
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(Settings::allowOnBattery(*store));
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 55);
    EXPECT_FALSE(fs::is_directory(dir()));

    // With the obstacle gone, one write of a third key must create the folder and also save the
    // two values that were held back.
    tree.remove("it.ruvev.roduvera");
    store->setBool(Settings::Key::keepAwakeLidOpen, false);
    auto again = open();
    EXPECT_TRUE(Settings::allowOnBattery(*again));
    EXPECT_EQ(Settings::batteryFloorPercent(*again), 55);
    EXPECT_FALSE(Settings::keepAwakeLidOpen(*again));
}

// A value is written only when it changes what the file says: the file is then left as it is
// (a write replaces it, so its inode changes) and nobody is told.
struct UnchangedCase {
    // Becomes part of the test's name, so it must be unique and use only letters, digits or
    // underscores.
    const char* name;
    const char* stored;  // the [General] lines before
    std::function<void(IniDefaultsStore&)> set;
    // Stands for two things at once: a new inode and exactly one notification, or neither.
    bool writes;
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test,
// and TestWithParam would bring in a second copy of that base.
class IniDefaultsStoreWrites : public IniDefaultsStoreTest,
                               public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(IniDefaultsStoreWrites, OnlyWhatChangesTheFile) {
    writeRaw(std::string("[General]\n") + GetParam().stored);
    auto store = open();
    int told = 0;
    auto sub = store->observe([&] { ++told; });
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    const std::string textBefore = readFile(file());

    GetParam().set(*store);
    // Has to run before the counter is checked; otherwise zero notifications would prove nothing.
    queue.runReady();

    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino != after.st_ino, GetParam().writes);
    EXPECT_EQ(told, GetParam().writes ? 1 : 0);
    // An unchanged inode alone would miss a write made in place, so the text is compared too.
    if (!GetParam().writes) {
        EXPECT_EQ(readFile(file()), textBefore);
    }
}

// Comparison is by meaning, not by text: setting true over "yes" leaves the file saying "yes". A
// foreign "perhaps" has no such meaning, so setting true replaces it.
INSTANTIATE_TEST_SUITE_P(
    Values, IniDefaultsStoreWrites,
    ::testing::Values(
        UnchangedCase{"SameBool", "helperApprovedOnce=true\n",
                      [](IniDefaultsStore& s) { s.setBool("helperApprovedOnce", true); }, false},
        UnchangedCase{"SameBoolSpelledOtherwise", "allowOnBattery=yes\n",
                      [](IniDefaultsStore& s) { s.setBool("allowOnBattery", true); }, false},
        UnchangedCase{"SameInteger", "batteryFloorPercent=35\n",
                      [](IniDefaultsStore& s) { s.setInteger("batteryFloorPercent", 35); }, false},
        UnchangedCase{"OtherBool", "allowOnBattery=true\n",
                      [](IniDefaultsStore& s) { s.setBool("allowOnBattery", false); }, true},
        UnchangedCase{"OtherInteger", "batteryFloorPercent=35\n",
                      [](IniDefaultsStore& s) { s.setInteger("batteryFloorPercent", 40); }, true},
        // Stored, even as the registered default: it is the user's value from now on.
        UnchangedCase{"AbsentKeyAtItsDefault", "allowOnBattery=true\n",
                      [](IniDefaultsStore& s) { s.setBool("keepAwakeLidOpen", true); }, true},
        UnchangedCase{"ForeignValue", "allowOnBattery=perhaps\n",
                      [](IniDefaultsStore& s) { s.setBool("allowOnBattery", true); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniDefaultsStoreTest, TheLaunchAndEveryArmingAfterTheFirstWriteNothing) {
    // What the application stores at each launch and each arming: both history flags.
    const auto launchAndArm = [this] {
        // A new store per run, so the second run can know the flags only from the file.
        auto store = open();
        store->setBool("helperApprovedOnce", true);
        store->setBool("seenWelcome", true);
        store->setBool("helperApprovedOnce", true);
    };
    launchAndArm();
    struct stat first {};
    ASSERT_EQ(::stat(file().c_str(), &first), 0);
    launchAndArm();
    struct stat second {};
    ASSERT_EQ(::stat(file().c_str(), &second), 0);
    // The same inode rules out a replaced file, and the unchanged modification time speaks against
    // a write in place.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
}

// The counterpart of leaving unchanged values alone: a store that compared only with its memory
// would skip the second call, and the value would never reach the disk.
TEST_F(IniDefaultsStoreTest, AValueThatCouldNotBeSavedIsSavedWhenSetAgain) {
    tree.write("it.ruvev.roduvera", "in the way");
    auto store = open();
    store->setBool(Settings::Key::allowOnBattery, true);
    tree.remove("it.ruvev.roduvera");
    store->setBool(Settings::Key::allowOnBattery, true);  // the same value, still unsaved
    EXPECT_NE(readFile(file()).find("allowOnBattery=true"), std::string::npos);
}

// What cannot be a settings file is moved aside, whole, and the defaults are used.
class IniDefaultsStoreSetsAside;
// The fixture is declared ahead because the two types need each other: a case's function takes the
// fixture, and the fixture is parameterized by the case.
struct NotSettingsCase {
    const char* name;
    std::function<void(IniDefaultsStoreSetsAside&)> make;
    // Compared as exact text, including the byte count, so a change of wording in the store has to
    // be made here too.
    const char* why;  // in the log line
};

// The helpers are protected in the base; naming them again in the public part lets the lambdas of
// the case table call them from outside the class.
class IniDefaultsStoreSetsAside : public IniDefaultsStoreTest,
                                  public ::testing::WithParamInterface<NotSettingsCase> {
  public:
    using IniDefaultsStoreTest::dir;
    using IniDefaultsStoreTest::file;
    using IniDefaultsStoreTest::writeRaw;
};

// Finds entries whose name starts with the set-aside prefix; rfind from position 0 is a plain
// starts-with test. The folder must exist, or the iterator throws, and the order of the results is
// unspecified.
std::vector<fs::path> setAside(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("roduvera.conf.unreadable-", 0) == 0) {
            found.push_back(e.path());
        }
    }
    return found;
}

TEST_P(IniDefaultsStoreSetsAside, AndReadsTheDefaults) {
    GetParam().make(*this);
    const auto started = std::chrono::steady_clock::now();
    auto store = open();
    // Bounds the time to open, so that a store working through a huge file before rejecting it is
    // noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    EXPECT_EQ(Settings::batteryFloorPercent(*store), 20);
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    const auto aside = setAside(dir());
    ASSERT_EQ(aside.size(), 1u);
    // symlink_status looks at the name itself. A plain exists() would follow a link and could not
    // tell a link left in place from one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "[roduvera] settings file " + file().string() + " moved aside to " +
                                aside[0].string() + ": " + GetParam().why + "; using the defaults");
    EXPECT_EQ(log.priorities[0], Log::Priority::warning);

    // The next write starts a file of its own.
    store->setBool(Settings::Key::allowOnBattery, true);
    // The exact content shows that nothing from the rejected file was carried over.
    EXPECT_EQ(readFile(file()), "[General]\nallowOnBattery=true\n");
    EXPECT_EQ(setAside(dir()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, IniDefaultsStoreSetsAside,
    ::testing::Values(
        NotSettingsCase{"OverOneMebibyte",
                        [](IniDefaultsStoreSetsAside& self) {
                            self.writeRaw("[General]\nallowOnBattery=true\n");
                            // Growing the file appends zero bytes, giving 1048576 + 1 = 1048577,
                            // the smallest size refused. The readable setting at its start must
                            // still be ignored.
                            fs::resize_file(self.file(), IniDefaultsStore::kLargestFile + 1);
                        },
                        "it holds 1048577 bytes, more than a settings file does (1 MiB at most)"},
        NotSettingsCase{"HundredMegabytes",
                        [](IniDefaultsStoreSetsAside& self) {
                            std::string text = "[General]\n";
                            // Each line adds 23 bytes to the 10 of the header, so the loop stops
                            // at 100000008; the resize cuts this to the round number named in the
                            // expected message.
                            while (text.size() < 100'000'000) {
                                text += "batteryFloorPercent=40\n";
                            }
                            text.resize(100'000'000);
                            self.writeRaw(text);
                        },
                        "it holds 100000000 bytes, more than a settings file does (1 MiB at "
                        "most)"},
        NotSettingsCase{
            "AFolder",
            [](IniDefaultsStoreSetsAside& self) { fs::create_directories(self.file() / "inside"); },
            "it is not a regular file"},
        NotSettingsCase{"APipe",  // opening it would wait for a writer forever
                        [](IniDefaultsStoreSetsAside& self) {
                            fs::create_directories(self.dir());
                            ASSERT_EQ(::mkfifo(self.file().c_str(), 0600), 0);
                        },
                        "it is not a regular file"},
        NotSettingsCase{"ALinkToAPipe",
                        [](IniDefaultsStoreSetsAside& self) {
                            fs::create_directories(self.dir());
                            // The pipe's own name lacks the set-aside prefix, so the single match
                            // expected later is the moved link.
                            ASSERT_EQ(::mkfifo((self.dir() / "pipe").c_str(), 0600), 0);
                            fs::create_symlink(self.dir() / "pipe", self.file());
                        },
                        "it is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniDefaultsStoreTest, AFileOfOneMebibyteIsStillRead) {
    std::string text = "[General]\nbatteryFloorPercent=40\n";
    // Pads with blank lines to exactly the limit, which shows that the limit itself is still
    // accepted while one byte more is not.
    text.resize(IniDefaultsStore::kLargestFile, '\n');
    writeRaw(text);
    auto store = open();
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 40);
    EXPECT_TRUE(setAside(dir()).empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(IniDefaultsStoreTest, AnUnreadableFileIsSetAside) {
    writeRaw("[General]\nallowOnBattery=true\n");
    // Must come after the write, and before the capabilities are lowered for the rest of the test.
    fs::permissions(file(), fs::perms::none);
    const FilePermissionsHold asAUser;
    // Passes when the capabilities were lowered or when the user was not root to begin with.
    // Otherwise the mode would not stop the read and the test would prove nothing.
    ASSERT_TRUE(asAUser.held() || ::geteuid() != 0) << "root would read any file";
    auto store = open();
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    // The move works without access to the content, because renaming needs rights on the folder
    // and not on the file.
    ASSERT_EQ(setAside(dir()).size(), 1u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(": it cannot be read (Permission denied); using the defaults"),
              std::string::npos)
        << log.lines[0];
}

TEST_F(IniDefaultsStoreTest, SettingAsideNeverReplacesAnEarlierOne) {
    // Whatever second the store looks at the clock in, its name is taken already.
    fs::create_directories(dir());
    const auto now = QDateTime::currentDateTime();
    std::vector<fs::path> earlier;
    // Occupies the names for the current second and the two after it, so a store that opens within
    // that time meets a taken name.
    for (int s = 0; s < 3; ++s) {
        const std::string stamp =
            now.addSecs(s).toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
        earlier.push_back(dir() / ("roduvera.conf.unreadable-" + stamp));
        std::ofstream(earlier.back()) << "earlier " << s;
    }
    writeRaw("x");
    // The odd size serves as a mark: the new file's name cannot be predicted, so it is recognized
    // below by its length.
    fs::resize_file(file(), IniDefaultsStore::kLargestFile + 7);
    auto store = open();
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(readFile(earlier[s]), "earlier " + std::to_string(s));
    }
    const auto aside = setAside(dir());
    // Three earlier files plus the new one; a replaced file would leave fewer.
    ASSERT_EQ(aside.size(), 4u);
    EXPECT_EQ(std::count_if(aside.begin(), aside.end(),
                            [](const fs::path& p) {
                                return fs::file_size(p) == IniDefaultsStore::kLargestFile + 7;
                            }),
              1);
}

// Created on first use and shared by the tests that need Qt events. The arguments are static
// because QCoreApplication keeps referring to argc and argv for as long as it lives.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "settings_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Pumps Qt events until the condition holds or about three seconds have passed. The condition is
// called repeatedly and once more after the loop, so it must bear being run again after it has
// become true.
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST_F(IniDefaultsStoreTest, WritesOfAnotherProcessAreSeenAndNotified) {
    app();
    auto store = open();
    store->setBool(Settings::Key::allowOnBattery, false);  // the folder and file exist
    // Drains the notice of the store's own write before the observer is added, so that a later
    // count can come only from the other writer.
    queue.runReady();
    int told = 0;
    auto sub = store->observe([&] { ++told; });

    // Another writer saves the file the way QSettings does: a new file renamed over it.
    const fs::path temp = dir() / "roduvera.conf.new";
    std::ofstream(temp) << "[General]\nallowOnBattery=true\nbatteryFloorPercent=70\n";
    fs::rename(temp, file());

    // The condition runs the queue itself: the change is first noticed while Qt events are
    // processed, and the observer is then told through the queue.
    EXPECT_TRUE(spinUntil([&] {
        queue.runReady();
        return told > 0;
    }));
    EXPECT_TRUE(Settings::allowOnBattery(*store));
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 70);
}

TEST_F(IniDefaultsStoreTest, AHugeFileAnotherProcessSavesIsSetAsideToo) {
    app();
    auto store = open();
    // Stores true beforehand, and the oversized file says true as well, so the false expected at
    // the end can come only from the registered default.
    store->setBool(Settings::Key::allowOnBattery, true);
    queue.runReady();
    int told = 0;
    auto sub = store->observe([&] { ++told; });

    const fs::path temp = dir() / "roduvera.conf.new";
    std::ofstream(temp) << "[General]\nallowOnBattery=true\n";
    fs::resize_file(temp, 50'000'000);
    fs::rename(temp, file());

    EXPECT_TRUE(spinUntil([&] {
        queue.runReady();
        return told > 0;
    }));
    EXPECT_FALSE(Settings::allowOnBattery(*store)) << "the defaults, not the huge file";
    EXPECT_EQ(setAside(dir()).size(), 1u);
    // Moving the file aside changes the folder again; that must not produce a second warning.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.priorities.back(), Log::Priority::warning);
}

}  // namespace
}  // namespace roduvera

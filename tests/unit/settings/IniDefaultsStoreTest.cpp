#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "IniDefaultsStore.h"
#include "ManualQueue.h"
#include "Settings.h"
#include "TempTree.h"

namespace roduvera {
namespace {

using testing::ManualQueue;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class IniDefaultsStoreTest : public ::testing::Test {
  protected:
    fs::path dir() const { return tree.root() / "it.ruvev.roduvera"; }
    fs::path file() const { return dir() / "roduvera.conf"; }
    std::unique_ptr<IniDefaultsStore> open() {
        auto s = std::make_unique<IniDefaultsStore>(queue, file().string());
        Settings::registerDefaults(*s);
        return s;
    }
    void writeRaw(const std::string& text) const {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    }

    testing::TempTree tree;
    ManualQueue queue;
};

TEST_F(IniDefaultsStoreTest, DefaultPathIsTheDomainInTheUserConfigFolder) {
    ::setenv("XDG_CONFIG_HOME", tree.str().c_str(), 1);
    EXPECT_EQ(IniDefaultsStore::defaultFilePath(), file().string());
    ManualQueue q;
    IniDefaultsStore store(q);
    EXPECT_EQ(store.filePath(), file().string());
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(IniDefaultsStoreTest, ValuesPersistAcrossInstancesAndDefaultsAreNeverWritten) {
    {
        auto store = open();
        store->setBool(Settings::Key::allowOnBattery, true);
        store->setInteger(Settings::Key::batteryFloorPercent, 35);
    }
    const std::string text = readFile(file());
    EXPECT_NE(text.find("allowOnBattery=true"), std::string::npos) << text;
    EXPECT_NE(text.find("batteryFloorPercent=35"), std::string::npos) << text;
    EXPECT_EQ(text.find("screenOffOnLidClose"), std::string::npos) << text;
    EXPECT_EQ(text.find("keepAwakeLidOpen"), std::string::npos) << text;

    auto again = open();
    EXPECT_TRUE(Settings::allowOnBattery(*again));
    EXPECT_EQ(Settings::batteryFloorPercent(*again), 35);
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
    store->removePersistentDomain();
    queue.runReady();
    EXPECT_EQ(told, 2);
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
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    // Registered defaults stay in memory.
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 20);
    auto fresh = open();
    EXPECT_FALSE(Settings::allowOnBattery(*fresh));
}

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

    store->setBool(Settings::Key::keepScreenOnLidOpen, true);
    auto again = open();
    EXPECT_TRUE(Settings::keepScreenOnLidOpen(*again));
    EXPECT_FALSE(Settings::keepAwakeLidOpen(*again));
    EXPECT_TRUE(again->boolForKey("seenWelcome"));
    const std::string text = readFile(file());
    EXPECT_NE(text.find("batteryFloorPercent=plenty"), std::string::npos) << text;
}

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
    writeRaw(std::string("\x7f"
                         "ELF\x01\x02\x00\xff\xfe garbage [[[ ===\n",
                         25) +
             "batteryFloorPercent=40\n[unterminated\n\x01\x02=\x03\n");
    auto store = open();
    EXPECT_TRUE(Settings::screenOffOnLidClose(*store));
    EXPECT_FALSE(Settings::allowOnBattery(*store));
    EXPECT_TRUE(Settings::keepAwakeLidOpen(*store));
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
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(Settings::allowOnBattery(*store));
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 55);
    EXPECT_FALSE(fs::is_directory(dir()));

    tree.remove("it.ruvev.roduvera");
    store->setBool(Settings::Key::keepAwakeLidOpen, false);
    auto again = open();
    EXPECT_TRUE(Settings::allowOnBattery(*again));
    EXPECT_EQ(Settings::batteryFloorPercent(*again), 55);
    EXPECT_FALSE(Settings::keepAwakeLidOpen(*again));
}

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "settings_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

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
    queue.runReady();
    int told = 0;
    auto sub = store->observe([&] { ++told; });

    // Another writer saves the file the way QSettings does: a new file renamed over it.
    const fs::path temp = dir() / "roduvera.conf.new";
    std::ofstream(temp) << "[General]\nallowOnBattery=true\nbatteryFloorPercent=70\n";
    fs::rename(temp, file());

    EXPECT_TRUE(spinUntil([&] {
        queue.runReady();
        return told > 0;
    }));
    EXPECT_TRUE(Settings::allowOnBattery(*store));
    EXPECT_EQ(Settings::batteryFloorPercent(*store), 70);
}

}  // namespace
}  // namespace roduvera

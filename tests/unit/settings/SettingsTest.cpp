/*
 * Checks the rules of the Settings accessors over two stores, one in memory and one in an INI
 * file. Each store struct has a preset() that puts a value in place before the defaults are
 * registered, and storeOf() turns either struct into the DefaultsStore reference the typed tests
 * work on. Those tests then write through the store and read back through Settings, so a rule has
 * to hold whichever store lies beneath. The last test needs no registration and runs on the
 * in-memory store alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "IniDefaultsStore.h"
#include "ManualQueue.h"
#include "MemoryDefaults.h"
#include "RecordingLog.h"
#include "Settings.h"
#include "TempTree.h"

namespace roduvera {
namespace {

using testing::ManualQueue;

// The settings' rules hold over any store; they are checked over the in-memory one and the
// INI file the product uses.
struct MemoryStore {
    ManualQueue queue;
    testing::MemoryDefaults store{queue};
    void preset(const std::string& key, DefaultsValue v) { store.preset(key, std::move(v)); }
};

// Members are built in the order declared: path needs tree, and owned needs queue, log and path.
// They go in reverse, so the store is destroyed while all of these still exist.
struct IniStore {
    testing::TempTree tree;
    ManualQueue queue;
    testing::RecordingLog log;
    std::string path = (tree.root() / "it.ruvev.roduvera" / "roduvera.conf").string();
    std::unique_ptr<IniDefaultsStore> owned = std::make_unique<IniDefaultsStore>(queue, log, path);
    // Stored by an earlier run of the application.
    void preset(const std::string& key, DefaultsValue v) {
        {
            // The block ends this store before the next one is made, so the tests read the value
            // through a store that did not write it.
            IniDefaultsStore earlier(queue, log, path);
            if (auto* b = std::get_if<bool>(&v))
                earlier.setBool(key, *b);
            if (auto* i = std::get_if<long long>(&v))
                earlier.setInteger(key, *i);
        }
        owned = std::make_unique<IniDefaultsStore>(queue, log, path);
    }
};

DefaultsStore& storeOf(MemoryStore& s) {
    return s.store;
}
DefaultsStore& storeOf(IniStore& s) {
    return *s.owned;
}

// The typed tests become class templates derived from this one, so they find s and store() only
// through this->.
template <typename Store>
class SettingsStore : public ::testing::Test {
  protected:
    Store s;
    DefaultsStore& store() { return storeOf(s); }
};

using Stores = ::testing::Types<MemoryStore, IniStore>;
TYPED_TEST_SUITE(SettingsStore, Stores);

TYPED_TEST(SettingsStore, NothingStoredReadsTheFiveDefaults) {
    Settings::registerDefaults(this->store());
    EXPECT_TRUE(Settings::screenOffOnLidClose(this->store()));
    EXPECT_FALSE(Settings::allowOnBattery(this->store()));
    EXPECT_EQ(Settings::batteryFloorPercent(this->store()), 20);
    EXPECT_TRUE(Settings::keepAwakeLidOpen(this->store()));
    EXPECT_FALSE(Settings::keepScreenOnLidOpen(this->store()));
}

TYPED_TEST(SettingsStore, StoredValuesSurviveRegistration) {
    this->s.preset(Settings::Key::screenOffOnLidClose, false);
    this->s.preset(Settings::Key::batteryFloorPercent, 45LL);
    Settings::registerDefaults(this->store());
    EXPECT_FALSE(Settings::screenOffOnLidClose(this->store()));
    EXPECT_EQ(Settings::batteryFloorPercent(this->store()), 45);
    EXPECT_FALSE(Settings::allowOnBattery(this->store()));  // the others are defaults
}

TYPED_TEST(SettingsStore, FloorIsReturnedExactlyAsStored) {
    Settings::registerDefaults(this->store());
    // -5 and 150 lie outside 0 to 100 and must still come back unchanged: clamping in the accessor
    // would fail here.
    for (long long floor : {-5LL, 0LL, 7LL, 33LL, 100LL, 150LL}) {
        this->store().setInteger(Settings::Key::batteryFloorPercent, floor);
        EXPECT_EQ(Settings::batteryFloorPercent(this->store()), floor);
    }
}

TYPED_TEST(SettingsStore, ScreenWishIsReadEvenWithoutKeepAwake) {
    Settings::registerDefaults(this->store());
    this->store().setBool(Settings::Key::keepScreenOnLidOpen, true);
    this->store().setBool(Settings::Key::keepAwakeLidOpen, false);
    EXPECT_TRUE(Settings::keepScreenOnLidOpen(this->store()));
    EXPECT_FALSE(Settings::keepAwakeLidOpen(this->store()));
}

TYPED_TEST(SettingsStore, RemovingTheDomainGivesTheDefaultsAgain) {
    Settings::registerDefaults(this->store());
    // Both values differ from their defaults, so a removal that did nothing would show. The
    // defaults are not registered again afterwards: they must outlast the stored values.
    this->store().setBool(Settings::Key::allowOnBattery, true);
    this->store().setInteger(Settings::Key::batteryFloorPercent, 60);
    this->store().removePersistentDomain();
    EXPECT_FALSE(Settings::allowOnBattery(this->store()));
    EXPECT_EQ(Settings::batteryFloorPercent(this->store()), 20);
}

TEST(SettingsFloor, ValuesBeyondIntAreHeldAtTheEndNotWrapped) {
    ManualQueue queue;
    testing::MemoryDefaults store(queue);
    // Cut to 32 bits, this would read as 10 and its negative below as -10, both believable floors.
    store.setInteger(Settings::Key::batteryFloorPercent, 4294967306LL);  // 2^32 + 10
    EXPECT_EQ(Settings::batteryFloorPercent(store), std::numeric_limits<int>::max());
    store.setInteger(Settings::Key::batteryFloorPercent, -4294967306LL);
    EXPECT_EQ(Settings::batteryFloorPercent(store), std::numeric_limits<int>::min());
}

}  // namespace
}  // namespace roduvera

// Callbacks guarded by an object's Lifetime: they reach the object, with what they are given,
// while it lives, and do nothing once it has gone, however long they are kept.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lifetime.h"

namespace roduvera {
namespace {

// An object that hands out callbacks on itself, as the application's classes do.
struct Owner {
    std::vector<std::string> heard;
    Lifetime lifetime;

    std::function<void(const std::string&, int)> onWord() {
        return lifetime.guard(*this, [](Owner& self, const std::string& word, int times) {
            for (int i = 0; i < times; ++i) {
                self.heard.push_back(word);
            }
        });
    }
};

TEST(LifetimeGuard, AGuardOnTheObjectReachesThatObjectWithItsArgumentsWhileItLives) {
    Owner first;
    Owner second;
    const auto toFirst = first.onWord();
    const auto toSecond = second.onWord();

    toFirst("lid", 2);
    toSecond("power", 1);
    auto copy = toFirst;  // a callback kept elsewhere still names its own object
    copy("heat", 1);

    EXPECT_EQ(first.heard, (std::vector<std::string>{"lid", "lid", "heat"}));
    EXPECT_EQ(second.heard, std::vector<std::string>{"power"});
}

TEST(LifetimeGuard, GuardsDoNothingOnceTheObjectHasGoneAndTheOthersGoOn) {
    std::optional<Owner> gone{std::in_place};
    Owner stays;
    const auto toGone = gone->onWord();
    const auto toStays = stays.onWord();
    int plainCalls = 0;
    auto plain = gone->lifetime.guard([&plainCalls](int n) { plainCalls += n; });
    const Lifetime::Watch watch = gone->lifetime.watch();

    plain(3);
    ASSERT_EQ(plainCalls, 3);
    ASSERT_TRUE(watch.alive());
    gone.reset();

    // Under ASan a call that reached the destroyed object would be a use after its end.
    toGone("late", 1);
    plain(4);
    toStays("still", 1);
    EXPECT_EQ(plainCalls, 3);
    EXPECT_FALSE(watch.alive());
    EXPECT_EQ(stays.heard, std::vector<std::string>{"still"});
}

}  // namespace
}  // namespace roduvera

/*
 * Stands in for power assertions, thermal level, power supply, lid and displays, with answers that
 * a test sets through public fields. Observing fakes hand their callbacks to an Observers list: a
 * setter stores the new value first and then fires, so a callback that reads the source back sees
 * the new state. The assertion and lid fakes can also hold answers back until the test lets them
 * go.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DisplaySource.h"
#include "LidSource.h"
#include "PowerAssertions.h"
#include "PowerSource.h"
#include "ThermalSource.h"

namespace roduvera::testing {

// An observation that a test can fire while it lives.
class Observers {
  public:
    std::unique_ptr<Subscription> add(std::function<void()> onChange) {
        // The list and the handle share this slot. Destroying the handle empties the function but
        // leaves the slot in the list, so nothing is erased while fire() may be walking it.
        auto live = std::make_shared<std::function<void()>>(std::move(onChange));
        live_.push_back(live);
        ++subscriptions;
        struct Handle final : Subscription {
            explicit Handle(std::shared_ptr<std::function<void()>> l) : live(std::move(l)) {}
            ~Handle() override { *live = nullptr; }
            std::shared_ptr<std::function<void()>> live;
        };
        return std::make_unique<Handle>(live);
    }
    // Calls every live observer once, as the platform does after a change.
    void fire() {
        // Iterates over a copy, because a callback may add an observer and make the vector
        // reallocate. An observer added that way is first called by the next fire().
        auto copy = live_;
        for (const auto& l : copy) {
            if (*l) {
                // Calls a copy, so a callback that drops its own subscription does not destroy the
                // function it is running in.
                auto f = *l;
                f();
            }
        }
    }
    std::size_t live() const {
        std::size_t n = 0;
        for (const auto& l : live_)
            n += *l ? 1 : 0;
        return n;
    }
    // Counts subscriptions ever made and does not fall when one ends; live() gives those still
    // active.
    int subscriptions = 0;

  private:
    std::vector<std::shared_ptr<std::function<void()>>> live_;
};

class FakeAssertions final : public PowerAssertions {
  public:
    struct Record {
        std::string type;
        int level;
        std::string name;
        std::uint32_t id;
    };
    // Answers at once unless deferring; deferred answers wait in order for answerNext().
    void create(const std::string& type, int level, const std::string& name,
                PowerAssertions::Created done) override {
        ++attempts;
        // The id is taken and recorded when the answer is given, not when it is asked for, and
        // before done runs, so the callback finds the assertion already held.
        auto answer = [this, type, level, name, done = std::move(done)](bool ok) {
            if (!ok) {
                done(-536870199, 0);  // an arbitrary platform error
                return;
            }
            const std::uint32_t id = nextId++;
            created.push_back({type, level, name, id});
            held.push_back(id);
            done(0, id);
        };
        // Success is settled at the time of the call, even when the answer is deferred. With
        // failNext at 2, the next two calls fail and the third succeeds.
        const bool ok = failNext == 0;
        if (!ok) {
            --failNext;
        }
        if (defer) {
            waiting.push_back([answer, ok] { answer(ok); });
        } else {
            answer(ok);
        }
    }
    void answerNext() {
        // Needs a waiting answer. It is taken off the list before it runs, so its callback may
        // call create() again.
        auto next = std::move(waiting.front());
        waiting.erase(waiting.begin());
        next();
    }
    void release(std::uint32_t id) override {
        // Records the call even for an id that is not held; held then stays as it was.
        released.push_back(id);
        std::erase(held, id);
    }
    int failNext = 0;
    bool defer = false;
    std::vector<std::function<void()>> waiting;
    int attempts = 0;
    std::uint32_t nextId = 100;
    std::vector<Record> created;
    std::vector<std::uint32_t> released;
    std::vector<std::uint32_t> held;
};

class ScriptedThermal final : public ThermalSource {
  public:
    int state() override { return level; }
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override {
        return observers.add(std::move(onChange));
    }
    // Moves to a new level and tells the observers, as a change notification would.
    void changeTo(int next) {
        level = next;
        observers.fire();
    }
    int level = 0;
    Observers observers;
};

class FakePowerSource final : public PowerSource {
  public:
    std::optional<PowerSnapshot> snapshot() override { return current; }
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override {
        // A null subscription plays a platform that cannot notify of changes.
        if (!notificationsAvailable)
            return nullptr;
        return observers.add(std::move(onChange));
    }
    void change(std::optional<PowerSnapshot> next) {
        current = std::move(next);
        observers.fire();
    }
    static PowerSnapshot battery(bool onAC, long percent, bool charging = false) {
        PowerSnapshot s;
        s.providingType = onAC ? "AC Power" : "Battery Power";
        s.sources = std::vector<std::optional<PowerSourceDescription>>{
            PowerSourceDescription{"InternalBattery", percent, charging}};
        return s;
    }
    std::optional<PowerSnapshot> current;
    bool notificationsAvailable = true;
    Observers observers;
};

class ScriptedLid final : public LidSource {
  public:
    // Answers with the current state at once unless deferring; deferred reads are answered,
    // in order, with the state at the time of answerAll().
    void readClamshell(Answer answer) override {
        ++reads;
        if (defer) {
            waiting.push_back(std::move(answer));
        } else {
            answer(closed);
        }
    }
    void answerAll() {
        // Takes the list out first, so a read asked for from within an answer waits for the next
        // answerAll().
        auto now = std::move(waiting);
        waiting.clear();
        for (auto& answer : now) {
            answer(closed);
        }
    }
    std::optional<bool> closed = false;
    int reads = 0;
    bool defer = false;
    std::vector<Answer> waiting;
};

class FakeDisplays final : public DisplaySource {
  public:
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override { return displays; }
    std::optional<std::vector<OnlineDisplay>> displays;
};

}  // namespace roduvera::testing

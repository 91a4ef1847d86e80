#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"
#include "PowerAssertions.h"

namespace roduvera::testing {

// The platform's power assertions. Answers at once unless deferring; deferred answers wait in
// order for answerNext(). failNext makes that many of the next creations fail; without
// displayOffered every display assertion fails as in a session that has no service for it.
class FakePowerAssertions final : public PowerAssertions {
  public:
    struct Record {
        IdleSleep sleep;
        std::string name;
        std::uint32_t id;
    };

    FakePowerAssertions() = default;
    explicit FakePowerAssertions(Journal& j) : journal_(&j) {}

    void create(IdleSleep sleep, const std::string& name, Created done) override {
        ++attempts;
        note(journal_, std::string("assertion.create ") + nameOf(sleep));
        const bool offered = sleep == IdleSleep::system || displayOffered;
        auto answer = [this, sleep, name, offered, done = std::move(done)](bool ok) {
            if (!ok) {
                done({std::nullopt, offered});
                return;
            }
            const std::uint32_t id = nextId++;
            created.push_back({sleep, name, id});
            held.push_back(id);
            done({id});
        };
        const bool ok = offered && failNext == 0;
        if (offered && !ok) {
            --failNext;
        }
        if (defer) {
            waiting.push_back([answer, ok] { answer(ok); });
        } else {
            answer(ok);
        }
    }
    void answerNext() {
        auto next = std::move(waiting.front());
        waiting.erase(waiting.begin());
        next();
    }
    void release(std::uint32_t id) override {
        note(journal_, std::string("assertion.release ") + nameOf(sleepOf(id)));
        released.push_back(id);
        std::erase(held, id);
    }
    bool holds(IdleSleep sleep) const {
        return std::any_of(held.begin(), held.end(),
                           [&](std::uint32_t id) { return sleepOf(id) == sleep; });
    }

    int failNext = 0;
    bool displayOffered = true;
    bool defer = false;
    std::vector<std::function<void()>> waiting;
    int attempts = 0;
    std::uint32_t nextId = 100;
    std::vector<Record> created;
    std::vector<std::uint32_t> released;
    std::vector<std::uint32_t> held;

  private:
    // How the journal names an assertion: by the idle sleep it prevents.
    static const char* nameOf(std::optional<IdleSleep> sleep) {
        if (!sleep)
            return "?";
        return *sleep == IdleSleep::system ? "system" : "display";
    }
    std::optional<IdleSleep> sleepOf(std::uint32_t id) const {
        for (const auto& r : created) {
            if (r.id == id)
                return r.sleep;
        }
        return std::nullopt;
    }

    Journal* journal_ = nullptr;
};

}  // namespace roduvera::testing

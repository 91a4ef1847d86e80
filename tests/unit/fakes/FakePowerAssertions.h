#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Journal.h"
#include "PowerAssertions.h"

namespace roduvera::testing {

// The platform's power assertions. Answers at once unless deferring; deferred answers wait in
// order for answerNext(). failNext makes that many of the next creations fail.
class FakePowerAssertions final : public PowerAssertions {
  public:
    struct Record {
        std::string type;
        int level;
        std::string name;
        std::uint32_t id;
    };

    FakePowerAssertions() = default;
    explicit FakePowerAssertions(Journal& j) : journal_(&j) {}

    void create(const std::string& type, int level, const std::string& name,
                Created done) override {
        ++attempts;
        note(journal_, "assertion.create " + type);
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
        auto next = std::move(waiting.front());
        waiting.erase(waiting.begin());
        next();
    }
    void release(std::uint32_t id) override {
        note(journal_, "assertion.release " + typeOf(id));
        released.push_back(id);
        std::erase(held, id);
    }
    bool holds(const std::string& type) const {
        return std::any_of(held.begin(), held.end(),
                           [&](std::uint32_t id) { return typeOf(id) == type; });
    }

    int failNext = 0;
    bool defer = false;
    std::vector<std::function<void()>> waiting;
    int attempts = 0;
    std::uint32_t nextId = 100;
    std::vector<Record> created;
    std::vector<std::uint32_t> released;
    std::vector<std::uint32_t> held;

  private:
    std::string typeOf(std::uint32_t id) const {
        for (const auto& r : created) {
            if (r.id == id)
                return r.type;
        }
        return "";
    }

    Journal* journal_ = nullptr;
};

}  // namespace roduvera::testing

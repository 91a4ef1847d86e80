#pragma once

#include <optional>
#include <vector>

#include "LidSource.h"

namespace roduvera::testing {

// Answers with the current state at once unless deferring; deferred reads are answered, in
// order, with the state at the time of answerAll().
class FakeLidSource final : public LidSource {
  public:
    void readClamshell(Answer answer) override {
        ++reads;
        if (defer) {
            waiting.push_back(std::move(answer));
        } else {
            answer(closed);
        }
    }
    void answerAll() {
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

}  // namespace roduvera::testing

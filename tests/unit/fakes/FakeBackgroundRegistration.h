#pragma once

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

#include "Windows.h"

namespace roduvera::testing {

// The helper's background registration, remembering what it was asked. A refusing one keeps
// its state whatever it is told. It answers from the event loop, as the system does; while
// holdCalls is set, changes are answered only when the test releases them.
class FakeBackgroundRegistration final : public BackgroundRegistration {
  public:
    bool isOn() override {
        ++reads;
        return shown;
    }
    void refresh(std::function<void()> done) override {
        ++refreshes;
        later([this, done = std::move(done)] {
            shown = on;
            done();
        });
    }
    void setOn(bool value, std::function<void()> done) override {
        requests.push_back(value);
        auto answer = [this, value, done = std::move(done)] {
            if (accepts) {
                on = value;
            }
            shown = on;
            done();
        };
        if (holdCalls) {
            held.push_back(std::move(answer));
        } else {
            later(std::move(answer));
        }
    }
    void releaseOne() {
        later(std::move(held.front()));
        held.pop_front();
    }

    bool on = false;     // the registration as it is
    bool shown = false;  // as it was read last
    bool accepts = true;
    bool holdCalls = false;
    int reads = 0;
    int refreshes = 0;
    std::vector<bool> requests;
    std::deque<std::function<void()>> held;

  private:
    // From the event loop, unless this fake is gone by then.
    void later(std::function<void()> work) { QTimer::singleShot(0, &context_, std::move(work)); }

    QObject context_;
};

}  // namespace roduvera::testing

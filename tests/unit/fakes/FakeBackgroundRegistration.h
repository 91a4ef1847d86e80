#pragma once

#include <vector>

#include "Windows.h"

namespace roduvera::testing {

// The helper's background registration, remembering what it was asked. A refusing one keeps
// its state whatever it is told.
class FakeBackgroundRegistration final : public BackgroundRegistration {
  public:
    bool isOn() override {
        ++reads;
        return on;
    }
    void setOn(bool value) override {
        requests.push_back(value);
        if (accepts) {
            on = value;
        }
    }

    bool on = false;
    bool accepts = true;
    int reads = 0;
    std::vector<bool> requests;
};

}  // namespace roduvera::testing

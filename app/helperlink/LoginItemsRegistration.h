#pragma once

#include "HelperManager.h"
#include "Windows.h"

namespace roduvera {

// The Login Items window's switch over the helper's registration: on while the daemon is
// enabled; turning it on registers, turning it off unregisters.
class LoginItemsRegistration final : public BackgroundRegistration {
  public:
    explicit LoginItemsRegistration(HelperManager& manager) : manager_(manager) {}

    bool isOn() override { return manager_.state() == HelperManager::State::enabled; }
    void setOn(bool on) override {
        if (on) {
            manager_.ensureRegistered();
        } else {
            manager_.unregister();
        }
    }

  private:
    HelperManager& manager_;
};

}  // namespace roduvera

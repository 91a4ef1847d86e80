#pragma once

#include <functional>
#include <utility>

#include "HelperManager.h"
#include "Windows.h"

namespace roduvera {

// The Login Items window's switch over the helper's registration: on while the daemon is
// enabled; turning it on registers, turning it off unregisters, both as steps the user takes,
// which may ask for an administrator's password.
class LoginItemsRegistration final : public BackgroundRegistration {
  public:
    explicit LoginItemsRegistration(HelperManager& manager) : manager_(manager) {}

    bool isOn() override { return manager_.state() == HelperManager::State::enabled; }
    void refresh(std::function<void()> done) override {
        manager_.refresh([done = std::move(done)](HelperManager::State) { done(); });
    }
    void setOn(bool on, std::function<void()> done) override {
        if (on) {
            manager_.ensureRegistered(Interaction::allowed,
                                      [done = std::move(done)](HelperManager::State) { done(); });
        } else {
            manager_.unregister([done = std::move(done)](bool) { done(); });
        }
    }

  private:
    HelperManager& manager_;
};

}  // namespace roduvera

#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "Lifetime.h"
#include "Log.h"
#include "ServiceManager.h"
#include "Subscription.h"

namespace roduvera {

// The helper daemon's registration with the system's service manager. Every question goes to
// the system, asynchronously, and every answer comes on the main queue. What the system said
// last is kept for the readers that cannot wait (the status menu, the Login Items switch,
// onboarding's check): it is read again after every registration call, whenever the service
// manager says its units changed, and whenever refresh() is asked. The calls run one at a time, in
// the order they were made, so that two registrations never interleave at the service manager.
class HelperManager {
  public:
    using State = ServiceStatus;
    using StateDone = std::function<void(State)>;

    HelperManager(ServiceManager& services, Log& log);
    ~HelperManager();
    HelperManager(const HelperManager&) = delete;
    HelperManager& operator=(const HelperManager&) = delete;

    // The state the system reported last; unknown before its first answer.
    State state() const { return state_; }
    // Runs changed each time state() changes, until the handle goes.
    std::unique_ptr<Subscription> observe(std::function<void()> changed);

    // Asks the system for the state again; done gets it.
    void refresh(StateDone done = {});
    // Registers the daemon unless it is registered (or waiting for approval); done gets the
    // state read afterwards.
    void ensureRegistered(Interaction interaction, StateDone done = {});
    // Unregisters and registers again, as a background step: never interactive.
    void reload(StateDone done = {});
    // Removes the registration, as a step the user started (it may ask for a password); done
    // gets whether it was removed.
    void unregister(std::function<void(bool removed)> done = {});

  private:
    using Task = std::function<void(std::function<void()> finished)>;
    struct Observers;

    void enqueue(Task task);
    void runNext();
    // Reads the state, keeps it and hands it on.
    void readState(StateDone then);
    void learnt(State state);
    // A callback that runs body only while this manager exists.
    template <typename Body>
    auto guarded(Body body) {
        return lifetime_.guard(std::move(body));
    }

    ServiceManager& services_;
    Log& log_;
    State state_ = State::unknown;
    std::deque<Task> tasks_;
    bool running_ = false;
    // The refresh waiting in tasks_, which later refreshes join.
    std::shared_ptr<std::vector<StateDone>> queuedRefresh_;
    std::shared_ptr<Observers> observers_;
    Lifetime lifetime_;
};

}  // namespace roduvera

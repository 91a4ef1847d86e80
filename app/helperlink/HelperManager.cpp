/*
 * Keeps one cached view of the helper's registration and runs the calls that change it through a
 * queue. Each public operation wraps its work in a task, and the task calls finished when its last
 * answer has come, which starts the next one. Answers from the service manager pass through
 * learnt, which updates the cached state and tells the observers if it changed. Callbacks that
 * touch the manager are guarded, so an answer arriving after its destruction does nothing.
 */
#include "HelperManager.h"

#include <map>
#include <string>
#include <utility>

namespace roduvera {

// Held by shared_ptr so that a handle can tell through a weak pointer whether the table still
// exists. Ids count up from 0 and key an ordered map, so observers are told in the order they
// subscribed.
struct HelperManager::Observers {
    std::map<unsigned long, std::function<void()>> byId;
    unsigned long nextId = 0;
};

namespace {

class Observation final : public Subscription {
  public:
    Observation(std::weak_ptr<void> observers, std::function<void()> forget)
        : observers_(std::move(observers)), forget_(std::move(forget)) {}
    ~Observation() override {
        // A handle may outlive the manager. forget_ holds a bare pointer to the table, so it may
        // run only while the table exists.
        if (!observers_.expired()) {
            forget_();
        }
    }

  private:
    std::weak_ptr<void> observers_;
    std::function<void()> forget_;
};

}  // namespace

HelperManager::HelperManager(ServiceManager& services, Log& log)
    : services_(services), log_(log), observers_(std::make_shared<Observers>()) {
    // A change made elsewhere (systemctl, another program) reaches the menu without waiting for
    // it to open.
    services_.setOnChange(guarded([this] { refresh(); }));
}

HelperManager::~HelperManager() = default;

std::unique_ptr<Subscription> HelperManager::observe(std::function<void()> changed) {
    const unsigned long id = observers_->nextId++;
    observers_->byId.emplace(id, std::move(changed));
    Observers* observers = observers_.get();
    return std::make_unique<Observation>(observers_,
                                         [observers, id] { observers->byId.erase(id); });
}

void HelperManager::learnt(State state) {
    if (state == state_) {
        return;
    }
    // Stored before anyone is told, so an observer calling state() reads the new value.
    state_ = state;
    // A copy: an observer may stop observing, or start, while it is told.
    const auto observers = observers_->byId;
    for (const auto& [id, changed] : observers) {
        // Skips an observer whose handle went during this round; one added during the round is
        // first told at the next change.
        if (observers_->byId.contains(id)) {
            changed();
        }
    }
}

// On an idle queue the task starts inside this call, before enqueue returns; otherwise it waits
// its turn.
void HelperManager::enqueue(Task task) {
    tasks_.push_back(std::move(task));
    if (!running_) {
        runNext();
    }
}

// Each task must call finished exactly once: without it the queue stalls, and a second call would
// start another task beside the running one.
void HelperManager::runNext() {
    if (tasks_.empty()) {
        running_ = false;
        return;
    }
    running_ = true;
    // Taken off the queue before it runs, because the task may finish at once and re-enter
    // runNext.
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    task(guarded([this] { runNext(); }));
}

// The cached state is updated and observers told before then runs.
void HelperManager::readState(StateDone then) {
    services_.status(guarded([this, then = std::move(then)](State state) {
        learnt(state);
        then(state);
    }));
}

// Refreshes share one query while it waits: three calls made during a reload queue one task, and
// its single answer goes to all three.
void HelperManager::refresh(StateDone done) {
    if (queuedRefresh_) {
        if (done) {
            queuedRefresh_->push_back(std::move(done));
        }
        return;
    }
    auto waiting = std::make_shared<std::vector<StateDone>>();
    if (done) {
        waiting->push_back(std::move(done));
    }
    // Must be set before enqueue, which may start the task at once and clear it. Set afterwards,
    // it would name a list already being served, and later refreshes would join that instead of
    // queueing.
    queuedRefresh_ = waiting;
    enqueue([this, waiting](std::function<void()> finished) {
        // From now on a refresh asks afresh rather than join one already asking.
        if (queuedRefresh_ == waiting) {
            queuedRefresh_.reset();
        }
        readState([waiting, finished](State state) {
            for (const auto& done : *waiting) {
                done(state);
            }
            finished();
        });
    });
}

// Failure is not reported separately: done gets the state read after the attempt, and the error
// goes only to the log.
void HelperManager::ensureRegistered(Interaction interaction, StateDone done) {
    enqueue([this, interaction, done](std::function<void()> finished) {
        auto answer = [done, finished](State state) {
            if (done) {
                done(state);
            }
            finished();
        };
        readState([this, interaction, answer](State current) {
            // A daemon waiting for the user's approval is never registered again here.
            if (current == State::enabled || current == State::requiresApproval) {
                answer(current);
                return;
            }
            services_.registerService(
                interaction, guarded([this, answer](const std::optional<ServiceError>& error) {
                    if (error) {
                        log_.line("[roduvera] helper register failed: " + error->description +
                                  " code=" + std::to_string(error->code));
                        readState(answer);
                        return;
                    }
                    // This first read supplies the logged status; done gets the result of the
                    // second.
                    services_.status(guarded([this, answer](State registered) {
                        learnt(registered);
                        log_.line("[roduvera] helper registered, status=" +
                                  std::to_string(statusCode(registered)));
                        readState(answer);
                    }));
                }));
        });
    });
}

// Unlike ensureRegistered, this does not look at the current state first, so an enabled daemon is
// registered anew too.
void HelperManager::reload(StateDone done) {
    enqueue([this, done](std::function<void()> finished) {
        auto answer = [done, finished](State state) {
            if (done) {
                done(state);
            }
            finished();
        };
        // Both steps are attempted whatever the state; a failure of the first never stops the
        // second.
        services_.unregisterService(
            Interaction::none,
            guarded([this, answer](const std::optional<ServiceError>& unregisterError) {
                if (unregisterError) {
                    log_.line("[roduvera] reload: unregister failed: " +
                              unregisterError->description);
                }
                services_.registerService(
                    Interaction::none,
                    guarded([this, answer](const std::optional<ServiceError>& error) {
                        if (error) {
                            log_.line("[roduvera] reload: register failed: " + error->description +
                                      " code=" + std::to_string(error->code));
                            readState(answer);
                            return;
                        }
                        services_.status(guarded([this, answer](State registered) {
                            learnt(registered);
                            log_.line("[roduvera] reload: re-registered, status=" +
                                      std::to_string(statusCode(registered)));
                            readState(answer);
                        }));
                    }));
            }));
    });
}

void HelperManager::unregister(std::function<void(bool)> done) {
    enqueue([this, done](std::function<void()> finished) {
        services_.unregisterService(
            Interaction::allowed,
            guarded([this, done, finished](const std::optional<ServiceError>& error) {
                if (error) {
                    log_.line("[roduvera] helper unregister failed: " + error->fullDescription);
                }
                // What the menu and the Login Items switch show follows.
                readState([done, finished, removed = !error](State) {
                    // removed comes from the unregister call's own result, not from the state read
                    // after it. The next task waits until done returns.
                    if (done) {
                        done(removed);
                    }
                    finished();
                });
            }));
    });
}

}  // namespace roduvera

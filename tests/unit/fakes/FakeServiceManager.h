#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Journal.h"
#include "ManualQueue.h"
#include "ServiceManager.h"
#include "ServiceStatusPrinter.h"

namespace roduvera::testing {

// A service manager with one registration: status() reports it, register and unregister move
// it, unless they are told to fail. Statuses queued in upcomingStatuses are answered first, one
// per query, as a status that moves on by itself between queries. Every answer comes through
// the manual queue, as the system's answers come later on the main queue; while holdCalls is
// set, registration calls are not answered until the test releases them (a polkit prompt
// nobody has answered yet).
class FakeServiceManager final : public ServiceManager {
  public:
    explicit FakeServiceManager(ManualQueue& queue) : queue_(queue) {}
    FakeServiceManager(ManualQueue& queue, Journal& j) : queue_(queue), journal_(&j) {}

    ServiceStatus currentStatus = ServiceStatus::enabled;        // what status() answers
    ServiceStatus statusAfterRegister = ServiceStatus::enabled;  // what a registration leaves
    std::deque<ServiceStatus> upcomingStatuses;
    std::optional<ServiceError> registerError;
    std::optional<ServiceError> unregisterError;
    int registers = 0;
    int unregisters = 0;
    std::vector<std::string> calls;  // "status", "register", "unregister", in order
    // Each registration call ("register" or "unregister") with whether it allowed interaction.
    std::vector<std::pair<std::string, Interaction>> interactions;
    bool holdCalls = false;
    std::deque<std::function<void()>> held;  // registration calls not answered yet

    // Answers the oldest registration call held back.
    void releaseOne() {
        std::function<void()> answer = std::move(held.front());
        held.pop_front();
        queue_.async(std::move(answer));
    }
    // Calls asked and not yet answered, held ones included.
    int outstanding() const { return outstanding_; }

    void status(StatusDone done) override {
        calls.push_back("status");
        ++outstanding_;
        queue_.async([this, done = std::move(done)] {
            --outstanding_;
            if (!upcomingStatuses.empty()) {
                const ServiceStatus next = upcomingStatuses.front();
                upcomingStatuses.pop_front();
                done(next);
                return;
            }
            done(currentStatus);
        });
    }
    void registerService(Interaction interaction, CallDone done) override {
        ++registers;
        calls.push_back("register");
        interactions.emplace_back("register", interaction);
        note(journal_, "service.register");
        answer([this, done = std::move(done)] {
            if (registerError) {
                done(registerError);
                return;
            }
            currentStatus = statusAfterRegister;
            done(std::nullopt);
        });
    }
    void unregisterService(Interaction interaction, CallDone done) override {
        ++unregisters;
        calls.push_back("unregister");
        interactions.emplace_back("unregister", interaction);
        note(journal_, "service.unregister");
        answer([this, done = std::move(done)] {
            if (unregisterError) {
                done(unregisterError);
                return;
            }
            currentStatus = ServiceStatus::notRegistered;
            done(std::nullopt);
        });
    }

    void setOnChange(std::function<void()> changed) override { onChange = std::move(changed); }
    // The service manager announcing a change, as systemd's signals do.
    void announceChange() {
        queue_.async([this] {
            if (onChange) {
                onChange();
            }
        });
    }
    std::function<void()> onChange;

  private:
    void answer(std::function<void()> reply) {
        ++outstanding_;
        auto counted = [this, reply = std::move(reply)] {
            --outstanding_;
            reply();
        };
        if (holdCalls) {
            held.push_back(std::move(counted));
        } else {
            queue_.async(std::move(counted));
        }
    }

    ManualQueue& queue_;
    Journal* journal_ = nullptr;
    int outstanding_ = 0;
};

}  // namespace roduvera::testing

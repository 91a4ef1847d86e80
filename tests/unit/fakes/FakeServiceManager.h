#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"
#include "ServiceManager.h"

namespace roduvera::testing {

// A service manager with one registration: status() reports it, register and unregister move
// it, unless they are told to fail. Statuses queued in upcomingStatuses are answered first, one
// per query, as a status that moves on by itself between queries.
class FakeServiceManager final : public ServiceManager {
  public:
    FakeServiceManager() = default;
    explicit FakeServiceManager(Journal& j) : journal_(&j) {}

    long rawStatus = 1;            // what status() answers
    long statusAfterRegister = 1;  // what a successful registration leaves
    std::deque<long> upcomingStatuses;
    std::optional<ServiceError> registerError;
    std::optional<ServiceError> unregisterError;
    int registers = 0;
    int unregisters = 0;
    std::vector<std::string> calls;  // "status", "register", "unregister", in order

    long status() override {
        calls.push_back("status");
        if (!upcomingStatuses.empty()) {
            const long next = upcomingStatuses.front();
            upcomingStatuses.pop_front();
            return next;
        }
        return rawStatus;
    }
    std::optional<ServiceError> registerService() override {
        ++registers;
        calls.push_back("register");
        note(journal_, "service.register");
        if (registerError)
            return registerError;
        rawStatus = statusAfterRegister;
        return std::nullopt;
    }
    std::optional<ServiceError> unregisterService() override {
        ++unregisters;
        calls.push_back("unregister");
        note(journal_, "service.unregister");
        if (unregisterError)
            return unregisterError;
        rawStatus = 0;
        return std::nullopt;
    }

  private:
    Journal* journal_ = nullptr;
};

}  // namespace roduvera::testing

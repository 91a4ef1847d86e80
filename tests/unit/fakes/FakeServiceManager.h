#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"
#include "ServiceManager.h"
#include "ServiceStatusPrinter.h"

namespace roduvera::testing {

// A service manager with one registration: status() reports it, register and unregister move
// it, unless they are told to fail. Statuses queued in upcomingStatuses are answered first, one
// per query, as a status that moves on by itself between queries.
class FakeServiceManager final : public ServiceManager {
  public:
    FakeServiceManager() = default;
    explicit FakeServiceManager(Journal& j) : journal_(&j) {}

    ServiceStatus currentStatus = ServiceStatus::enabled;        // what status() answers
    ServiceStatus statusAfterRegister = ServiceStatus::enabled;  // what a registration leaves
    std::deque<ServiceStatus> upcomingStatuses;
    std::optional<ServiceError> registerError;
    std::optional<ServiceError> unregisterError;
    int registers = 0;
    int unregisters = 0;
    std::vector<std::string> calls;  // "status", "register", "unregister", in order

    ServiceStatus status() override {
        calls.push_back("status");
        if (!upcomingStatuses.empty()) {
            const ServiceStatus next = upcomingStatuses.front();
            upcomingStatuses.pop_front();
            return next;
        }
        return currentStatus;
    }
    std::optional<ServiceError> registerService() override {
        ++registers;
        calls.push_back("register");
        note(journal_, "service.register");
        if (registerError)
            return registerError;
        currentStatus = statusAfterRegister;
        return std::nullopt;
    }
    std::optional<ServiceError> unregisterService() override {
        ++unregisters;
        calls.push_back("unregister");
        note(journal_, "service.unregister");
        if (unregisterError)
            return unregisterError;
        currentStatus = ServiceStatus::notRegistered;
        return std::nullopt;
    }

  private:
    Journal* journal_ = nullptr;
};

}  // namespace roduvera::testing

#pragma once

#include <optional>
#include <string>

namespace roduvera {

// The helper daemon's registration as the service manager reports it.
enum class ServiceStatus {
    enabled,           // registered and allowed: the service manager will run it
    requiresApproval,  // registered, but the user has not allowed it yet
    notRegistered,
    notFound,  // the service manager cannot find the daemon's definition
    unknown,   // the service manager gave an answer this program does not know
};

// The status as the service manager's numeric code, the form log lines show it in.
constexpr long statusCode(ServiceStatus status) {
    switch (status) {
        case ServiceStatus::notRegistered:
            return 0;
        case ServiceStatus::enabled:
            return 1;
        case ServiceStatus::requiresApproval:
            return 2;
        case ServiceStatus::notFound:
            return 3;
        case ServiceStatus::unknown:
            break;
    }
    return -1;  // an answer with no known code
}

// A failed registration call, as the service manager reported it.
struct ServiceError {
    std::string description;      // the localized description
    long code = 0;                // numeric code
    std::string fullDescription;  // domain, code and details, as the platform prints an error
};

// The system's service management for the helper daemon.
class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    virtual ServiceStatus status() = 0;
    virtual std::optional<ServiceError> registerService() = 0;
    virtual std::optional<ServiceError> unregisterService() = 0;
};

}  // namespace roduvera

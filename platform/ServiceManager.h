#pragma once

#include <functional>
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

// Whether a registration call may have the desktop's polkit agent ask for an administrator's
// password. Only steps the user starts allow it; a background step that would need it is
// refused instead, and counts as failed.
enum class Interaction {
    none,
    allowed,
};

// The system's service management for the helper daemon. Every call is asynchronous: its answer
// comes once, later, on the main thread, never before the call returns; none comes once the
// service manager is gone.
class ServiceManager {
  public:
    using StatusDone = std::function<void(ServiceStatus)>;
    using CallDone = std::function<void(std::optional<ServiceError>)>;

    virtual ~ServiceManager() = default;
    virtual void status(StatusDone done) = 0;
    virtual void registerService(Interaction interaction, CallDone done) = 0;
    virtual void unregisterService(Interaction interaction, CallDone done) = 0;
    // changed runs, on the main thread, whenever the service manager says that its units or
    // unit files may have changed, whoever changed them. Set once.
    virtual void setOnChange(std::function<void()> changed) = 0;
};

}  // namespace roduvera

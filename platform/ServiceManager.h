#pragma once

#include <optional>
#include <string>

namespace roduvera {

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
    // Raw status: 0 not registered, 1 enabled, 2 requires approval, 3 not found, other unknown.
    virtual long status() = 0;
    virtual std::optional<ServiceError> registerService() = 0;
    virtual std::optional<ServiceError> unregisterService() = 0;
};

}  // namespace roduvera

#pragma once

#include <ostream>

#include "ServiceManager.h"

namespace roduvera {

// GoogleTest prints a ServiceStatus by its name and code instead of its raw bytes.
inline void PrintTo(ServiceStatus status, std::ostream* out) {
    switch (status) {
        case ServiceStatus::enabled:
            *out << "enabled";
            break;
        case ServiceStatus::requiresApproval:
            *out << "requiresApproval";
            break;
        case ServiceStatus::notRegistered:
            *out << "notRegistered";
            break;
        case ServiceStatus::notFound:
            *out << "notFound";
            break;
        case ServiceStatus::unknown:
            *out << "unknown";
            break;
    }
    *out << " (" << statusCode(status) << ')';
}

}  // namespace roduvera

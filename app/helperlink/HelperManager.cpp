#include "HelperManager.h"

#include <string>

namespace roduvera {

HelperManager::HelperManager(ServiceManager& services, Log& log) : services_(services), log_(log) {}

HelperManager::State HelperManager::state() {
    return services_.status();
}

HelperManager::State HelperManager::ensureRegistered() {
    const State current = state();
    if (current == State::enabled || current == State::requiresApproval) {
        return current;
    }
    if (auto error = services_.registerService()) {
        log_.line("[roduvera] helper register failed: " + error->description +
                  " code=" + std::to_string(error->code));
    } else {
        log_.line("[roduvera] helper registered, status=" +
                  std::to_string(statusCode(services_.status())));
    }
    return state();
}

HelperManager::State HelperManager::reload() {
    if (auto error = services_.unregisterService()) {
        log_.line("[roduvera] reload: unregister failed: " + error->description);
    }
    if (auto error = services_.registerService()) {
        log_.line("[roduvera] reload: register failed: " + error->description +
                  " code=" + std::to_string(error->code));
    } else {
        log_.line("[roduvera] reload: re-registered, status=" +
                  std::to_string(statusCode(services_.status())));
    }
    return state();
}

bool HelperManager::unregister() {
    if (auto error = services_.unregisterService()) {
        log_.line("[roduvera] helper unregister failed: " + error->fullDescription);
        return false;
    }
    return true;
}

}  // namespace roduvera

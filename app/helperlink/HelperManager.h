#pragma once

#include "Log.h"
#include "ServiceManager.h"

namespace roduvera {

// The helper daemon's registration with the system's service manager. Keeps no state; every
// question goes to the system afresh.
class HelperManager {
  public:
    using State = ServiceStatus;

    HelperManager(ServiceManager& services, Log& log);

    State state();
    State ensureRegistered();
    State reload();
    bool unregister();

  private:
    ServiceManager& services_;
    Log& log_;
};

}  // namespace roduvera

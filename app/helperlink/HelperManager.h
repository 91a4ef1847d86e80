#pragma once

#include <functional>

#include "Log.h"
#include "ServiceManager.h"

namespace roduvera {

// The helper daemon's registration with the system's service manager. Keeps no state; every
// question goes to the system afresh.
class HelperManager {
  public:
    using State = ServiceStatus;

    // openLoginItems opens the Login Items window.
    HelperManager(ServiceManager& services, Log& log, std::function<void()> openLoginItems);

    State state();
    State ensureRegistered();
    State reload();
    bool unregister();
    void openLoginItems();

  private:
    ServiceManager& services_;
    Log& log_;
    std::function<void()> openLoginItems_;
};

}  // namespace roduvera

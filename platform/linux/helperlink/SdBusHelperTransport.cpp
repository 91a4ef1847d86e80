#include "SdBusHelperTransport.h"

#include <systemd/sd-bus.h>

#include "HelperBusConnection.h"

namespace roduvera {

std::unique_ptr<HelperConnection> SdBusHelperTransport::connect() {
    // A private connection of its own (not the process's shared system bus), so the helper sees
    // it as a client of its own. Only the socket is opened here; the greeting goes on later.
    sd_bus* bus = nullptr;
    if (sd_bus_open_system_with_description(&bus, "roduvera-helper-link") < 0) {
        return nullptr;
    }
    return std::make_unique<HelperBusConnection>(bus, requestTimeout_);
}

}  // namespace roduvera

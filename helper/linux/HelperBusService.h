// The helper's object on the system bus: turns the protocol's method calls into requests of
// the HelperDelegate, their answers into method returns or errors, and a sender leaving the
// bus into the end of its connection.
#pragma once

#include "HelperDelegate.h"
#include "SdBus.h"
#include "SenderWatch.h"

namespace roduvera::helper {

class HelperBusService {
  public:
    HelperBusService(sd_bus* bus, HelperDelegate& delegate);
    HelperBusService(const HelperBusService&) = delete;
    HelperBusService& operator=(const HelperBusService&) = delete;

    // Exports the object; a negative errno on failure.
    int start();
    // Takes the well-known name, which is when clients can reach the helper.
    int requestName();

  private:
    static int onSetDisableSleep(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onSleepDisplayNow(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int onHelperVersion(sd_bus_message* m, void* userdata, sd_bus_error* error);
    int dispatch(sd_bus_message* m, HelperMethod method, bool disable);

    static const sd_bus_vtable kVtable[];

    sd_bus* bus_;
    HelperDelegate& delegate_;
    sdbus::SlotPtr object_;
    SenderWatch senders_;
};

}  // namespace roduvera::helper

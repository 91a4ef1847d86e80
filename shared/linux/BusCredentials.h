// The bus daemon's answer to GetConnectionCredentials, as far as a peer check needs it. Both
// programs ask it of their peer: the helper of each caller, the application of the helper.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>

namespace roduvera {

struct BusCredentials {
    std::optional<uint32_t> uid;  // UnixUserID
    std::optional<uint32_t> pid;  // ProcessID
};

// Reads the a{sv} of the reply; an error reply or a malformed one gives empty fields (and a
// field the reply breaks off in stays empty too).
BusCredentials readBusCredentials(sd_bus_message* reply);

}  // namespace roduvera

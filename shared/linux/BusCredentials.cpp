/*
 * Walks the dictionary in a credentials reply, keeping the user and process ids and skipping other
 * entries.
 */
#include "BusCredentials.h"

#include <cstring>

namespace roduvera {

BusCredentials readBusCredentials(sd_bus_message* reply) {
    BusCredentials found;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return found;
    }
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return {};
        }
        std::optional<uint32_t>* field = std::strcmp(key, "UnixUserID") == 0  ? &found.uid
                                         : std::strcmp(key, "ProcessID") == 0 ? &found.pid
                                                                              : nullptr;
        uint32_t value = 0;
        // Reading moves past the variant, and so must the skip, or leaving the entry would fail. A
        // known key whose value is not a uint32 also falls through to the skip, leaving its field
        // empty.
        if (field != nullptr && sd_bus_message_read(reply, "v", "u", &value) >= 0) {
            *field = value;
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return {};
        }
        if (sd_bus_message_exit_container(reply) < 0) {
            return {};
        }
    }
    return found;
}

}  // namespace roduvera

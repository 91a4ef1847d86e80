/*
 * Reads what an sd-bus message says: whether a reply failed and under which error name, and which
 * bus name changed owner. The rule and the reader for owner changes belong together, since the
 * reader checks again what the match lets through.
 */
#include "SdBus.h"

#include <cstring>

namespace roduvera::sdbus {

const sd_bus_error* Reply::error() const {
    return sd_bus_message_get_error(message_);
}

bool Reply::failed() const {
    // A null name stands for any error; a negative result counts as no failure.
    return sd_bus_message_is_method_error(message_, nullptr) > 0;
}

bool Reply::failedWith(const char* errorName) const {
    return sd_bus_message_is_method_error(message_, errorName) > 0;
}

std::string Reply::errorName() const {
    if (!failed()) {
        return {};
    }
    const sd_bus_error* e = error();
    return e != nullptr && e->name != nullptr ? e->name : "an unnamed error";
}

std::string nameOwnerChangedRule(std::string_view name) {
    std::string rule = std::string("type='signal',sender='") + kBusDriver +
                       "',path='/org/freedesktop/DBus',interface='" + kBusDriver +
                       "',member='NameOwnerChanged'";
    if (!name.empty()) {
        // arg0 is the signal's first argument, the name that changed owner: for a.b the rule ends
        // in ,arg0='a.b'.
        rule += ",arg0='";
        rule += name;
        rule += "'";
    }
    return rule;
}

std::optional<NameOwnerChange> readNameOwnerChanged(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::strcmp(sender, kBusDriver) != 0) {
        return std::nullopt;
    }
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) {
        return std::nullopt;
    }
    // The views point into m, so a caller that needs the texts after m is released must copy them.
    return NameOwnerChange{name, oldOwner, newOwner};
}

}  // namespace roduvera::sdbus

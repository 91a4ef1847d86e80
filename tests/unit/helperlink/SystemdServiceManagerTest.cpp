#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ServiceStatusPrinter.h"
#include "SystemdServiceManager.h"

namespace roduvera {
namespace {

// Every unit-file state systemd reports: a masked unit is not registered, one systemd can load
// is enabled (it is activated on the helper's first call), anything else is not known.
TEST(SystemdServiceManagerMapping, UnitFileStateToStatus) {
    const std::vector<std::pair<const char*, ServiceStatus>> table{
        {"masked", ServiceStatus::notRegistered}, {"masked-runtime", ServiceStatus::notRegistered},
        {"enabled", ServiceStatus::enabled},      {"enabled-runtime", ServiceStatus::enabled},
        {"linked", ServiceStatus::enabled},       {"linked-runtime", ServiceStatus::enabled},
        {"alias", ServiceStatus::enabled},        {"static", ServiceStatus::enabled},
        {"indirect", ServiceStatus::enabled},     {"disabled", ServiceStatus::enabled},
        {"generated", ServiceStatus::enabled},    {"transient", ServiceStatus::enabled},
        {"bad", ServiceStatus::unknown},          {"", ServiceStatus::unknown},
        {"Masked", ServiceStatus::unknown},       {"masked ", ServiceStatus::unknown},
    };
    for (const auto& [state, status] : table) {
        EXPECT_EQ(SystemdServiceManager::statusForUnitFileState(QString::fromLatin1(state)), status)
            << '"' << state << '"';
    }
}

}  // namespace
}  // namespace roduvera

#pragma once

#include <string_view>

#include "HelperProtocol.h"

namespace roduvera::control {

// Where the running application serves its keep-awake on the session bus: on the name its
// single-instance claim owns.
inline constexpr const char* kBusName = "it.ruvev.roduvera";
static_assert(std::string_view(kBusName) == HelperProtocol::kAppBusName);
inline constexpr const char* kObjectPath = "/it/ruvev/roduvera";
inline constexpr const char* kInterface = "it.ruvev.roduvera.Control";

}  // namespace roduvera::control

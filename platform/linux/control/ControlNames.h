#pragma once

namespace roduvera::control {

// Where the running application serves its keep-awake on the session bus.
inline constexpr const char* kBusName = "it.ruvev.roduvera";
inline constexpr const char* kObjectPath = "/it/ruvev/roduvera";
inline constexpr const char* kInterface = "it.ruvev.roduvera.Control";

}  // namespace roduvera::control

# Hardening of both programs, as Debian builds its own packages: position-independent
# executables, a stack protector, fortified libc calls where the optimizer runs (the Debug build
# has none, and _FORTIFY_SOURCE needs it), and relocations made read-only before main() runs.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro LINKER:-z,now)

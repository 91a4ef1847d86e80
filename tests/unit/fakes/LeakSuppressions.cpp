// Allocations third-party libraries keep for the life of the process, not ours to free. Read
// by LeakSanitizer in every unit-test binary, so a plain ctest run needs no LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libdbus-1\n";
}

// The processes the helper has found running the trusted application, recorded where the next
// start of the helper finds them (the helper's runtime folder, which outlives a restart of the
// daemon but not a reboot). A package upgrade replaces the application's executable under a
// running application and then restarts the helper: the new helper cannot check a file that is
// gone, but it finds the process in this record and trusts it as its predecessor did. A process
// is named by its pid and the time it started, so a reused pid never inherits the trust.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace roduvera::helper {

class TrustedClients {
  public:
    // record is the file that holds the processes; proc the kernel's process tree.
    explicit TrustedClients(std::filesystem::path record, std::filesystem::path proc = "/proc");

    // Adds the process, and leaves out every recorded process that has ended. False when the
    // record could not be written.
    bool remember(uint32_t pid);
    // Whether the process, as it runs now, was recorded.
    bool remembers(uint32_t pid) const;

    // When the process started, in clock ticks since boot; none for a process that is not there.
    std::optional<uint64_t> startTime(uint32_t pid) const;

  private:
    struct Entry {
        uint32_t pid;
        uint64_t started;
    };

    std::string read() const;

    std::filesystem::path record_;
    std::filesystem::path proc_;
};

}  // namespace roduvera::helper

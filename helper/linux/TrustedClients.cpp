#include "TrustedClients.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace roduvera::helper {
namespace {

// More than the clients one machine has at once; the oldest go first past it.
constexpr std::size_t kMostEntries = 256;
// A record larger than its entries can make was not written by us: it is read as empty.
constexpr std::streamsize kLargestRecord = 64 * 1024;

}  // namespace

TrustedClients::TrustedClients(std::filesystem::path record, std::filesystem::path proc)
    : record_(std::move(record)), proc_(std::move(proc)) {}

std::optional<uint64_t> TrustedClients::startTime(uint32_t pid) const {
    std::ifstream in(proc_ / std::to_string(pid) / "stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return std::nullopt;
    }
    // "pid (comm) state ppid …": the name may hold spaces and parentheses, so the fields are
    // counted from the last ')'. The start time is the 22nd field, the 20th after the name.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
    }
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string TrustedClients::read() const {
    std::ifstream in(record_, std::ios::binary);
    std::string text(static_cast<std::size_t>(kLargestRecord) + 1, '\0');
    in.read(text.data(), kLargestRecord + 1);
    const std::streamsize got = in.gcount();
    if (got > kLargestRecord) {
        return {};
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

bool TrustedClients::remembers(uint32_t pid) const {
    const std::optional<uint64_t> started = startTime(pid);
    if (!started) {
        return false;
    }
    std::istringstream lines(read());
    uint64_t recordedPid = 0;
    uint64_t recordedStart = 0;
    while (lines >> recordedPid >> recordedStart) {
        if (recordedPid == pid && recordedStart == *started) {
            return true;
        }
    }
    return false;
}

bool TrustedClients::remember(uint32_t pid) {
    const std::optional<uint64_t> started = startTime(pid);
    if (!started) {
        return false;
    }
    std::vector<Entry> kept;
    std::istringstream lines(read());
    uint64_t recordedPid = 0;
    uint64_t recordedStart = 0;
    while (lines >> recordedPid >> recordedStart) {
        if (recordedPid == pid || recordedPid > UINT32_MAX) {
            continue;
        }
        const auto entryPid = static_cast<uint32_t>(recordedPid);
        if (startTime(entryPid) == recordedStart) {
            kept.push_back({entryPid, recordedStart});
        }
    }
    kept.push_back({pid, *started});
    if (kept.size() > kMostEntries) {
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMostEntries));
    }

    std::string text;
    for (const Entry& e : kept) {
        text += std::to_string(e.pid) + " " + std::to_string(e.started) + "\n";
    }
    // Written beside it and renamed over it, so a reader never meets half a record. The folder is
    // the helper's own (systemd makes it); where it is missing it is made for root alone.
    std::error_code ec;
    if (std::filesystem::create_directories(record_.parent_path(), ec)) {
        std::filesystem::permissions(record_.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    const std::filesystem::path partial = record_.string() + ".new";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        std::filesystem::remove(partial, ec);
        return false;
    }
    std::filesystem::rename(partial, record_, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        return false;
    }
    return true;
}

}  // namespace roduvera::helper

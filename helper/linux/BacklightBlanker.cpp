/*
 * Switches panels off through their bl_power files under class/backlight and puts them back later.
 * blank merges the devices' present power into the record kept in runDir, saves it and only then
 * switches; restore writes the recorded values back and deletes the record. Because the record is
 * a file, a later process can undo what an earlier one did.
 */
#include "BacklightBlanker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "UniqueFd.h"

namespace roduvera::helper {
namespace {

namespace fs = std::filesystem;

// FB_BLANK_POWERDOWN; 0 is FB_BLANK_UNBLANK.
constexpr int kPowerDown = 4;

// Names from the directory listing and from the record become path components, so one that is
// empty, a dot entry or contains a slash is rejected.
bool isDeviceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Takes a whole number from 0 to 4 once trailing newlines and spaces are dropped: "4\n" gives 4,
// while "5" and "1x" fail. value may have changed even when the result is false.
bool parsePower(std::string_view text, int& value) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0 &&
           value <= kPowerDown;
}

bool readPower(const fs::path& file, int& value) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    char buffer[32];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    return n > 0 && parsePower(std::string_view(buffer, static_cast<size_t>(n)), value);
}

// 0, or the errno of the step that failed.
int writePower(const fs::path& file, int value) {
    // O_NOFOLLOW concerns only the last path component: a device directory may be a link, bl_power
    // itself may not.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        return errno;
    }
    std::string text = std::to_string(value) + "\n";
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
        return errno;
    }
    if (n != static_cast<ssize_t>(text.size())) {
        return EIO;
    }
    // Closed by hand so that an error reported by close counts as a failed write; release keeps
    // the descriptor from being closed twice.
    return ::close(fd.release()) == 0 ? 0 : errno;
}

}  // namespace

BacklightBlanker::BacklightBlanker(fs::path sysfsRoot, fs::path runDir, Log& log)
    : backlights_(std::move(sysfsRoot) / "class" / "backlight"),
      runDir_(std::move(runDir)),
      log_(log) {}

// Returns 0 when at least one device was switched off, 1 when none was found or none could be
// switched, and -1 when the record could not be saved, in which case no device is touched.
int32_t BacklightBlanker::blank() {
    // Devices still off from an earlier blank keep the value recorded then.
    std::map<std::string, int> record = readRecord();
    std::vector<std::string> toSwitch;
    std::error_code ec;
    for (fs::directory_iterator it(backlights_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        int current = 0;
        if (!isDeviceName(name) || !readPower(it->path() / "bl_power", current)) {
            continue;
        }
        // If a panel recorded at 0 is blanked again, it now reads 4; keeping the 0 lets restore
        // light it instead of writing 4 back.
        if (!record.contains(name)) {
            record[name] = current;
        }
        toSwitch.push_back(name);
    }
    if (toSwitch.empty()) {
        log_.line("[roduvera-helper] no backlight to switch off under " + backlights_.string(),
                  Log::Priority::warning);
        return 1;
    }
    // Saved before the first panel goes dark, so a crash partway through still leaves restore the
    // old values.
    if (int error = writeRecord(record); error != 0) {
        log_.line("[roduvera-helper] cannot record the backlight in " + recordPath().string() +
                      ", so it stays on: " + std::strerror(error),
                  Log::Priority::error);
        return -1;
    }
    bool any = false;
    for (const auto& name : toSwitch) {
        if (int error = writePower(backlights_ / name / "bl_power", kPowerDown); error != 0) {
            log_.line("[roduvera-helper] cannot switch the backlight " + name +
                          " off: " + std::strerror(error),
                      Log::Priority::warning);
        } else {
            any = true;
        }
    }
    return any ? 0 : 1;
}

void BacklightBlanker::restore() {
    std::map<std::string, int> record = readRecord();
    for (const auto& [name, previous] : record) {
        if (int error = writePower(backlights_ / name / "bl_power", previous); error != 0) {
            log_.line("[roduvera-helper] cannot switch the backlight " + name +
                          " back on: " + std::strerror(error),
                      Log::Priority::warning);
        }
    }
    // Removed even when a device failed to switch back, so the next blank records present values
    // afresh.
    std::error_code ec;
    fs::remove(recordPath(), ec);
}

std::map<std::string, int> BacklightBlanker::readRecord() const {
    std::map<std::string, int> record;
    UniqueFd fd(::open(recordPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A record that cannot be opened, as when nothing was blanked, reads as empty.
    if (!fd.valid()) {
        return record;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only well-formed lines count: a device name of its own and a valid power state.
        size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        std::string name(line.substr(0, space));
        int power = 0;
        if (isDeviceName(name) && parsePower(line.substr(space + 1), power)) {
            record[name] = power;
        }
    }
    return record;
}

int BacklightBlanker::writeRecord(const std::map<std::string, int>& record) const {
    std::error_code ec;
    fs::create_directories(runDir_, ec);
    if (ec) {
        return ec.value();
    }
    std::string text;
    for (const auto& [name, previous] : record) {
        text += name + " " + std::to_string(previous) + "\n";
    }
    // Written beside the record and renamed over it, so a crash never leaves half a record.
    fs::path temporary = runDir_ / "backlight-off.new";
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        return errno;
    }
    errno = EIO;  // what a short write leaves
    // The order matters: the contents reach the disk before the rename makes them the record. The
    // chain stops at the first failure, so errno belongs to that step.
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
              std::rename(temporary.c_str(), recordPath().c_str()) == 0;
    if (!ok) {
        // Copied first, since the removal may change errno.
        const int error = errno;
        fs::remove(temporary, ec);
        return error;
    }
    return 0;
}

}  // namespace roduvera::helper

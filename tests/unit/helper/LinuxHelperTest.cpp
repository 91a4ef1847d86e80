// The Linux pieces of the helper that stand on files: the backlight switched off and back on
// through a temporary sysfs tree, with the lines that say why a write failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BacklightBlanker.h"
#include "RecordingLog.h"

namespace roduvera::helper {
namespace {

namespace fs = std::filesystem;

// Builds a small sysfs-like tree in a temporary directory, lets a BacklightBlanker switch it off
// and restore it, and reads the files back. blank() saves the old values in a record file before
// it writes to the devices, and restore() works from that record, so the tests look at the record
// as well as at each bl_power. The return value of blank() tells the outcomes apart: 0 when at
// least one backlight was switched, 1 when none could be, -1 when the record could not be written.
// This class owns the directory and removes it with all its contents.
class TemporaryDir {
  public:
    TemporaryDir() {
        std::string pattern = (fs::temp_directory_path() / "roduvera-unit-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Returns the first line without its newline, so "0\n" and "0" compare equal. A file that cannot
// be opened gives an empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

class BacklightBlankerTest : public ::testing::Test {
  protected:
    fs::path power(const std::string& device) {
        return dir.path / "sys/class/backlight" / device / "bl_power";
    }
    TemporaryDir dir;
    ::roduvera::testing::RecordingLog log;
    // Has to follow dir and log, because its paths are built from the directory that dir creates.
    BacklightBlanker blanker{dir.path / "sys", dir.path / "run/roduvera-helper", log};
};

TEST_F(BacklightBlankerTest, SwitchesEveryBacklightOffAndBackToWhatItWas) {
    write(power("intel_backlight"), "0\n");
    write(power("acpi_video0"), "1\n");
    EXPECT_EQ(blanker.blank(), 0);
    EXPECT_EQ(read(power("intel_backlight")), "4");
    EXPECT_EQ(read(power("acpi_video0")), "4");
    EXPECT_TRUE(fs::exists(blanker.recordPath()));

    // Each device gets its own earlier value back, 0 and 1 here, and the record is removed once it
    // has been used.
    blanker.restore();
    EXPECT_EQ(read(power("intel_backlight")), "0");
    EXPECT_EQ(read(power("acpi_video0")), "1");
    EXPECT_FALSE(fs::exists(blanker.recordPath()));
}

TEST_F(BacklightBlankerTest, ASecondBlankKeepsTheValueFromBeforeTheFirst) {
    write(power("intel_backlight"), "0\n");
    ASSERT_EQ(blanker.blank(), 0);
    // The device already reads 4 at this point. Recording that value would make restore() leave
    // the backlight off.
    ASSERT_EQ(blanker.blank(), 0);
    blanker.restore();
    EXPECT_EQ(read(power("intel_backlight")), "0");
}

TEST_F(BacklightBlankerTest, AnotherBlankerRestoresFromTheRecordAfterACrash) {
    write(power("intel_backlight"), "0\n");
    ASSERT_EQ(blanker.blank(), 0);
    // A second object with the same two paths stands for the restarted helper; it knows the old
    // value only from the record on disk.
    BacklightBlanker afterRestart(dir.path / "sys", dir.path / "run/roduvera-helper", log);
    afterRestart.restore();
    EXPECT_EQ(read(power("intel_backlight")), "0");
}

TEST_F(BacklightBlankerTest, RestoreWithoutARecordTouchesNothing) {
    // The backlight is off, but no record says that the helper did it, so restore() must leave it
    // alone.
    write(power("intel_backlight"), "4\n");
    blanker.restore();
    EXPECT_EQ(read(power("intel_backlight")), "4");
}

TEST_F(BacklightBlankerTest, NoBacklightIsRefused) {
    const std::string line = "[roduvera-helper] no backlight to switch off under " +
                             (dir.path / "sys/class/backlight").string();
    EXPECT_EQ(blanker.blank(), 1);
    // The first call found no backlight directory at all; this one finds a device without a
    // bl_power file. Both count as no backlight and log the same line.
    fs::create_directories(dir.path / "sys/class/backlight/broken");
    EXPECT_EQ(blanker.blank(), 1);
    EXPECT_FALSE(fs::exists(blanker.recordPath()));
    EXPECT_EQ(log.lines, std::vector<std::string>(2, line));
    EXPECT_EQ(log.priorityOf(line), Log::Priority::warning);
}

TEST_F(BacklightBlankerTest, WithoutARecordNothingIsSwitchedOff) {
    write(power("intel_backlight"), "0\n");
    // A file where the run directory should be: the record cannot be written.
    write(dir.path / "run/roduvera-helper", "x");
    EXPECT_EQ(blanker.blank(), -1);
    // The device keeps its value because the record comes first: switching off without one would
    // leave nothing to restore from.
    EXPECT_EQ(read(power("intel_backlight")), "0");
    const std::string line = "[roduvera-helper] cannot record the backlight in " +
                             blanker.recordPath().string() + ", so it stays on: Not a directory";
    EXPECT_EQ(log.lines, std::vector<std::string>{line});
    EXPECT_EQ(log.priorityOf(line), Log::Priority::error);
}

// A bl_power that reads but cannot be written: a link, which the helper never writes through.
TEST_F(BacklightBlankerTest, AWriteThatFailsIsLoggedWithItsErrnoAndTheOthersGoOn) {
    write(power("intel_backlight"), "0\n");
    write(dir.path / "elsewhere/bl_power", "0\n");
    fs::create_directories(power("acpi_video0").parent_path());
    fs::create_symlink(dir.path / "elsewhere/bl_power", power("acpi_video0"));

    // One of the two devices was switched, which is enough for 0; the failure of the other shows
    // only in the log.
    EXPECT_EQ(blanker.blank(), 0);
    EXPECT_EQ(read(power("intel_backlight")), "4");
    EXPECT_EQ(read(dir.path / "elsewhere/bl_power"), "0");
    const std::string off =
        "[roduvera-helper] cannot switch the backlight acpi_video0 off: Too many levels of "
        "symbolic links";
    EXPECT_EQ(log.lines, std::vector<std::string>{off});
    EXPECT_EQ(log.priorityOf(off), Log::Priority::warning);

    // The device that could not be switched off is tried again here, which is why a second line is
    // logged for it.
    blanker.restore();
    EXPECT_EQ(read(power("intel_backlight")), "0");
    const std::string on =
        "[roduvera-helper] cannot switch the backlight acpi_video0 back on: Too many levels of "
        "symbolic links";
    EXPECT_EQ(log.lines, (std::vector<std::string>{off, on}));
    EXPECT_EQ(log.priorityOf(on), Log::Priority::warning);
}

TEST_F(BacklightBlankerTest, NoBacklightThatCanBeWrittenIsRefused) {
    write(dir.path / "elsewhere/bl_power", "0\n");
    fs::create_directories(power("intel_backlight").parent_path());
    fs::create_symlink(dir.path / "elsewhere/bl_power", power("intel_backlight"));
    // The only device is a link and cannot be written, so nothing was switched and the result is 1
    // instead of 0.
    EXPECT_EQ(blanker.blank(), 1);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(BacklightBlankerTest, RecordLinesThatAreNotADeviceAndAPowerStateAreIgnored) {
    write(power("intel_backlight"), "4\n");
    write(dir.path / "sys/class/victim", "untouched\n");
    // Only the first line is usable. The next two names would lead out of the backlight directory,
    // 9 and -1 are not accepted as power states, and the last line has no value.
    write(blanker.recordPath(),
          "intel_backlight 0\n../victim 0\n.. 1\nacpi_video0 9\nacpi_video0 -1\ngarbage\n");
    blanker.restore();
    EXPECT_EQ(read(power("intel_backlight")), "0");
    EXPECT_EQ(read(dir.path / "sys/class/victim"), "untouched");
    // A rejected line must not create a file for a device that does not exist.
    EXPECT_FALSE(fs::exists(power("acpi_video0")));
}

}  // namespace
}  // namespace roduvera::helper

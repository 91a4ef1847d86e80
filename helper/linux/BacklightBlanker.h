// Switches the internal panel's backlight off and on again through sysfs. What it switched off
// is recorded in a file under the run directory before the panel goes dark, so that a helper
// started after a crash can still switch it back on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "Log.h"

namespace roduvera::helper {

class BacklightBlanker {
  public:
    // sysfsRoot holds class/backlight/<device>/bl_power; runDir receives the record. A write
    // that fails is logged with its errno.
    BacklightBlanker(std::filesystem::path sysfsRoot, std::filesystem::path runDir, Log& log);

    // Powers every backlight off (bl_power = 4). 0 done, 1 no backlight could be switched off,
    // -1 the record could not be written (nothing is switched off then).
    int32_t blank();
    // Puts back what the record says was switched off and removes the record. Without a
    // record it does nothing.
    void restore();

    std::filesystem::path recordPath() const { return runDir_ / "backlight-off"; }

  private:
    std::map<std::string, int> readRecord() const;
    // 0, or the errno of the step that failed.
    int writeRecord(const std::map<std::string, int>& record) const;

    std::filesystem::path backlights_;
    std::filesystem::path runDir_;
    Log& log_;
};

}  // namespace roduvera::helper

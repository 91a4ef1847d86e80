#pragma once

#include <optional>
#include <string>

#include "LidSource.h"

namespace roduvera {

// The lid as the ACPI button driver reports it: the first lid under acpiLidRoot whose state
// file says "closed" or "open". Absent when none can be read.
std::optional<bool> readAcpiLid(const std::string& acpiLidRoot);

// The lid from logind's LidClosed property on the system bus; where logind cannot answer,
// the ACPI button files under acpiLidRoot (build::kAcpiLidRoot in the product).
class LogindLidSource final : public LidSource {
  public:
    explicit LogindLidSource(std::string acpiLidRoot);

    std::optional<bool> clamshellClosed() override;

  private:
    std::string acpiLidRoot_;
};

}  // namespace roduvera

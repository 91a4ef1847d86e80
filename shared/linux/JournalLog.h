#pragma once

#include "Log.h"

namespace roduvera {

// Writes each line to the journal and echoes it to stderr, unless stderr already is the
// journal (systemd says so through JOURNAL_STREAM), so no line appears twice.
class JournalLog final : public Log {
  public:
    JournalLog();
    using Log::line;
    void line(const std::string& text, Priority priority) override;

  private:
    bool echoToStderr_;
};

}  // namespace roduvera

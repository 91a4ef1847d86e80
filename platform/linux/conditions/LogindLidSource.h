#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "LidSource.h"

class QTimer;

namespace roduvera {

// The lid as the ACPI button driver reports it: the first lid under acpiLidRoot whose state
// file says "closed" or "open". Absent when none can be read.
std::optional<bool> readAcpiLid(const std::string& acpiLidRoot);

// The lid from logind's LidClosed property on the system bus; where logind cannot answer, the
// ACPI button files under acpiLidRoot (build::kAcpiLidRoot in the product). It is polled every
// second while armed, so it asks on a bus connection of its own served by the main thread's
// event loop: the question goes out at once and the answer is read when it arrives, two
// wake-ups a poll and nothing blocking.
class LogindLidSource final : public LidSource {
  public:
    explicit LogindLidSource(std::string acpiLidRoot);
    ~LogindLidSource() override;
    LogindLidSource(const LogindLidSource&) = delete;
    LogindLidSource& operator=(const LogindLidSource&) = delete;

    void readClamshell(Answer answer) override;

  private:
    struct Connection;  // the bus connection and the calls on it
    struct Question {
        Answer answer;
        std::int64_t call = 0;  // its call on the connection
    };

    bool connect();
    void disconnect();
    // The connection is over: what is still asked goes to the files, and the next read
    // connects afresh.
    void ended();
    void answerFront(std::optional<bool> fromLogind);

    std::string acpiLidRoot_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<QTimer> deadline_;  // a logind that does not answer in time counts as unable to
    std::deque<Question> questions_;
};

}  // namespace roduvera

#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "LidSource.h"

class QSocketNotifier;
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
    struct BusUnref {
        void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
    };
    struct SlotUnref {
        void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
    };
    struct Question {
        Answer answer;
        std::unique_ptr<sd_bus_slot, SlotUnref> slot;
    };

    bool connect();
    void disconnect();
    void process();
    void answerFront(std::optional<bool> fromLogind);
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*);

    std::string acpiLidRoot_;
    std::unique_ptr<sd_bus, BusUnref> bus_;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QTimer> deadline_;  // a logind that does not answer in time counts as unable to
    std::deque<Question> questions_;
};

}  // namespace roduvera

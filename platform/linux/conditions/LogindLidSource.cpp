#include "LogindLidSource.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <sstream>

#include "SysfsFiles.h"

namespace roduvera {

namespace {

// Read once a second: a logind that takes longer than this is as good as absent.
constexpr std::uint64_t kReplyTimeoutUsec = 500'000;
constexpr int kDeadlineMs = 600;

}  // namespace

std::optional<bool> readAcpiLid(const std::string& acpiLidRoot) {
    const auto lids = sysfs::listNames(acpiLidRoot);
    if (!lids) {
        return std::nullopt;
    }
    for (const std::string& lid : *lids) {
        // The file reads like "state:      closed".
        const auto text = sysfs::readTrimmed(std::filesystem::path(acpiLidRoot) / lid / "state");
        if (!text) {
            continue;
        }
        std::istringstream words(*text);
        std::string label;
        std::string state;
        if (!(words >> label >> state) || label != "state:") {
            continue;
        }
        if (state == "closed") {
            return true;
        }
        if (state == "open") {
            return false;
        }
    }
    return std::nullopt;
}

LogindLidSource::LogindLidSource(std::string acpiLidRoot)
    : acpiLidRoot_(std::move(acpiLidRoot)), deadline_(std::make_unique<QTimer>()) {
    deadline_->setSingleShot(true);
    QObject::connect(deadline_.get(), &QTimer::timeout, [this] {
        // sd-bus times the call out itself once it runs; until then the files answer.
        process();
        if (!questions_.empty()) {
            answerFront(std::nullopt);
        }
    });
}

LogindLidSource::~LogindLidSource() {
    questions_.clear();  // their slots go before the bus
    disconnect();
}

bool LogindLidSource::connect() {
    if (bus_) {
        return true;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return false;
    }
    bus_.reset(bus);
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) {
        bus_.reset();
        return false;
    }
    readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] { process(); });
    process();
    return bus_ != nullptr;
}

void LogindLidSource::disconnect() {
    readable_.reset();
    bus_.reset();
}

void LogindLidSource::readClamshell(Answer answer) {
    if (!connect()) {
        answer(readAcpiLid(acpiLidRoot_));
        return;
    }
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &call, "org.freedesktop.login1",
                                           "/org/freedesktop/login1",
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) {
        r = sd_bus_message_append(call, "ss", "org.freedesktop.login1.Manager", "LidClosed");
    }
    sd_bus_slot* slot = nullptr;
    if (r >= 0) {
        // Sent at once when the socket takes it, as a short message on a local socket does.
        r = sd_bus_call_async(bus_.get(), &slot, call, &LogindLidSource::onReply, this,
                              kReplyTimeoutUsec);
    }
    sd_bus_message_unref(call);
    if (r < 0) {
        disconnect();
        answer(readAcpiLid(acpiLidRoot_));
        return;
    }
    questions_.push_back(
        Question{std::move(answer), std::unique_ptr<sd_bus_slot, SlotUnref>(slot)});
    if (!deadline_->isActive()) {
        deadline_->start(kDeadlineMs);
    }
    // On a running connection the call has gone out already; on a new one it waits for the
    // bus's greeting, which the socket notifier brings.
}

void LogindLidSource::process() {
    if (!bus_) {
        return;
    }
    int r = 0;
    do {
        r = sd_bus_process(bus_.get(), nullptr);
    } while (r > 0);
    if (r < 0) {
        // The connection broke: what is still asked goes to the files, and the next read
        // connects afresh.
        std::deque<Question> orphans = std::move(questions_);
        questions_.clear();
        disconnect();
        for (Question& q : orphans) {
            q.slot.reset();
            q.answer(readAcpiLid(acpiLidRoot_));
        }
    }
}

void LogindLidSource::answerFront(std::optional<bool> fromLogind) {
    Question q = std::move(questions_.front());
    questions_.pop_front();
    q.slot.reset();
    if (questions_.empty()) {
        deadline_->stop();
    } else {
        deadline_->start(kDeadlineMs);
    }
    q.answer(fromLogind ? fromLogind : readAcpiLid(acpiLidRoot_));
}

int LogindLidSource::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindLidSource*>(userdata);
    if (self->questions_.empty()) {
        return 0;
    }
    std::optional<bool> closed;
    int value = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_enter_container(reply, 'v', "b") > 0 &&
        sd_bus_message_read(reply, "b", &value) > 0) {
        closed = value != 0;
    }
    // Replies come in the order asked, so this one answers the oldest question.
    self->answerFront(closed);
    return 0;
}

}  // namespace roduvera

#include "LogindLidSource.h"

#include <QTimer>
#include <filesystem>
#include <sstream>

#include "PendingCalls.h"
#include "QtSdBus.h"
#include "SysfsFiles.h"

namespace roduvera {

namespace {

// Read once a second: a logind that takes longer than this is as good as absent.
constexpr std::uint64_t kReplyTimeoutUsec = 500'000;
constexpr int kDeadlineMs = 600;
constexpr sdbus::Method kGetProperty{"org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.DBus.Properties", "Get"};

}  // namespace

// Declared in this order so that the calls go before the bus they are on.
struct LogindLidSource::Connection {
    Connection(sd_bus* connected, std::function<void()> ended)
        : bus(connected, std::move(ended)), calls(connected) {}

    QtSdBus bus;
    sdbus::PendingCalls calls;
};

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
        // sd-bus times the call out itself once the connection runs; until then the files
        // answer.
        if (connection_) {
            connection_->bus.process();
        }
        if (!questions_.empty()) {
            answerFront(std::nullopt);
        }
    });
}

LogindLidSource::~LogindLidSource() {
    questions_.clear();  // never answered; their calls go with the connection
    disconnect();
}

bool LogindLidSource::connect() {
    if (connection_) {
        return true;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return false;
    }
    connection_ = std::make_unique<Connection>(bus, [this] { ended(); });
    return true;
}

void LogindLidSource::disconnect() {
    connection_.reset();
}

void LogindLidSource::readClamshell(Answer answer) {
    if (!connect()) {
        answer(readAcpiLid(acpiLidRoot_));
        return;
    }
    const auto call = connection_->calls.callMethod(
        kGetProperty, kReplyTimeoutUsec,
        [this](const sdbus::Reply& reply) {
            if (questions_.empty()) {
                return;
            }
            std::optional<bool> closed;
            int value = 0;
            if (!reply.failed() && sd_bus_message_enter_container(reply.message(), 'v', "b") > 0 &&
                sd_bus_message_read(reply.message(), "b", &value) > 0) {
                closed = value != 0;
            }
            // Replies come in the order asked, so this one answers the oldest question.
            answerFront(closed);
        },
        "ss", "org.freedesktop.login1.Manager", "LidClosed");
    if (call < 0) {
        disconnect();
        answer(readAcpiLid(acpiLidRoot_));
        return;
    }
    questions_.push_back(Question{std::move(answer), call});
    if (!deadline_->isActive()) {
        deadline_->start(kDeadlineMs);
    }
    // On a running connection the call is on its way; on a new one it waits for the bus's
    // greeting, which the connection's event-loop driver brings.
    connection_->bus.rearm();
}

void LogindLidSource::ended() {
    std::deque<Question> orphans = std::move(questions_);
    questions_.clear();
    disconnect();
    for (Question& q : orphans) {
        q.answer(readAcpiLid(acpiLidRoot_));
    }
}

void LogindLidSource::answerFront(std::optional<bool> fromLogind) {
    Question q = std::move(questions_.front());
    questions_.pop_front();
    if (connection_) {
        connection_->calls.cancel(q.call);
    }
    if (questions_.empty()) {
        deadline_->stop();
    } else {
        deadline_->start(kDeadlineMs);
    }
    q.answer(fromLogind ? fromLogind : readAcpiLid(acpiLidRoot_));
}

}  // namespace roduvera

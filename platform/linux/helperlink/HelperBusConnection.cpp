#include "HelperBusConnection.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "BusCredentials.h"
#include "HelperProtocol.h"
#include "TrustedExecutable.h"
#include "roduvera/BuildConfig.h"

namespace roduvera {

namespace {

constexpr const char* kDBusService = "org.freedesktop.DBus";
constexpr const char* kDBusPath = "/org/freedesktop/DBus";
const HelperReply kClosed{HelperReply::Kind::BusError, "The connection to the helper was closed."};
const HelperReply kNoReply{HelperReply::Kind::BusError, "Did not receive a reply."};
constexpr std::chrono::seconds kBusLimitMargin{1};

std::string str(std::string_view s) {
    return std::string(s);
}

HelperReply notTrusted() {
    return {HelperReply::Kind::BusError, "The service answering as " +
                                             str(HelperProtocol::kBusName) +
                                             " is not the trusted helper."};
}

HelperReply busError(int errnoValue) {
    return {HelperReply::Kind::BusError, std::strerror(errnoValue < 0 ? -errnoValue : errnoValue)};
}

constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// What a reply means once its sender has been found trustworthy; an error other than the
// helper's own failure or its refusal never gets that far.
HelperReply interpret(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        const auto kind = sd_bus_message_is_method_error(reply, kAccessDenied)
                              ? HelperReply::Kind::Refused
                              : HelperReply::Kind::Failed;
        return {kind, error->message != nullptr ? error->message : ""};
    }
    const char* text = nullptr;
    if (sd_bus_message_has_signature(reply, "s") && sd_bus_message_read(reply, "s", &text) >= 0 &&
        text != nullptr) {
        return {HelperReply::Kind::Ok, text};
    }
    return {HelperReply::Kind::Ok, ""};
}

// The helper's own answers among the errors: its failure, and its refusal of this client. Only
// the trusted helper's are believed (the bus driver and impostors may send the same names).
bool isHelperAnswer(sd_bus_message* reply) {
    return sd_bus_message_is_method_error(reply,
                                          std::string(HelperProtocol::kFailedError).c_str()) ||
           sd_bus_message_is_method_error(reply, kAccessDenied);
}

std::string errorText(sd_bus_message* reply) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
        return "The helper sent an unexpected answer.";
    }
    if (error->message != nullptr && error->message[0] != '\0') {
        return error->message;
    }
    return error->name != nullptr ? error->name : "";
}

// Whether the answer to GetConnectionCredentials describes the trusted helper.
bool credentialsAreTrusted(sd_bus_message* reply) {
    const auto [uid, pid] = readBusCredentials(reply);
    if (!uid || !pid || *pid == 0 ||
        *pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // The helper runs as the trusted owner and executes one of the trusted helper executables.
    return trust::isTrustedOwnerProcess(
        "/proc/" + std::to_string(*pid), static_cast<uid_t>(*uid),
        {build::kTrustedHelperExecutables, build::kTrustedOwnerUid});
}

std::chrono::microseconds monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

// One request on its way: the helper's call, then, for an answer from a name not yet
// checked, the bus's credentials of that name.
struct HelperBusConnection::Request {
    Request(HelperBusConnection* o, quint64 i, ReplyHandler h)
        : owner(o), id(i), handler(std::move(h)) {}
    ~Request() { sd_bus_slot_unref(slot); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    HelperBusConnection* owner;
    quint64 id;
    ReplyHandler handler;
    sd_bus_slot* slot = nullptr;  // the call now outstanding
    HelperReply answer;           // the helper's answer while its sender is checked
    std::string sender;
};

HelperBusConnection::HelperBusConnection(sd_bus* bus, std::chrono::milliseconds requestTimeout)
    : bus_(bus), requestTimeout_(requestTimeout) {
    const int fd = sd_bus_get_fd(bus);
    readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(readable_.get(), &QSocketNotifier::activated, this, [this] { process(); });
    QObject::connect(writable_.get(), &QSocketNotifier::activated, this, [this] { process(); });
    busTimer_.setSingleShot(true);
    QObject::connect(&busTimer_, &QTimer::timeout, this, [this] { process(); });
    // The greeting is already on its way; go on with it from the event loop.
    QTimer::singleShot(0, this, [this] { process(); });
    rearm();
}

HelperBusConnection::~HelperBusConnection() {
    sd_bus_slot_unref(ownerMatch_);
    auto pending = std::exchange(pending_, {});
    for (auto& [id, request] : pending) {
        sd_bus_slot_unref(std::exchange(request->slot, nullptr));
        request->handler(kClosed);
    }
    readable_.reset();
    writable_.reset();
    bus_.reset();
}

void HelperBusConnection::setDisableSleep(bool disable, ReplyHandler handler) {
    send(HelperProtocol::kSetDisableSleep.data(), disable, std::move(handler));
    rearm();
}

void HelperBusConnection::sleepDisplayNow(ReplyHandler handler) {
    send(HelperProtocol::kSleepDisplayNow.data(), std::nullopt, std::move(handler));
    rearm();
}

void HelperBusConnection::helperVersion(ReplyHandler handler) {
    send(HelperProtocol::kHelperVersion.data(), std::nullopt, std::move(handler));
    rearm();
}

void HelperBusConnection::setOnInvalidated(std::function<void()> handler) {
    onInvalidated_ = std::move(handler);
    // The helper's name losing its owner ends this connection as far as the helper is
    // concerned; only the bus driver's word for it counts.
    const std::string match = "type='signal',sender='" + str(kDBusService) + "',path='" +
                              str(kDBusPath) + "',interface='" + str(kDBusService) +
                              "',member='NameOwnerChanged',arg0='" + str(HelperProtocol::kBusName) +
                              "'";
    sd_bus_add_match_async(bus_.get(), &ownerMatch_, match.c_str(), &onNameOwnerChanged, nullptr,
                           this);
    rearm();
}

std::optional<quint64> HelperBusConnection::send(const char* member, std::optional<bool> disable,
                                                 ReplyHandler handler) {
    const quint64 id = nextId_++;
    auto request = std::make_unique<Request>(this, id, std::move(handler));
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &call, str(HelperProtocol::kBusName).c_str(),
                                           str(HelperProtocol::kObjectPath).c_str(),
                                           str(HelperProtocol::kInterface).c_str(), member);
    if (r >= 0 && disable) {
        r = sd_bus_message_append(call, "b", static_cast<int>(*disable));
    }
    if (r >= 0) {
        // The request's time-out is the timer below, which also counts the time before the
        // bus has accepted the connection and the check of the answering name. The bus's own
        // limit is set a little later, so that a request always ends the same way.
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(requestTimeout_ +
                                                                                kBusLimitMargin);
        r = sd_bus_call_async(bus_.get(), &request->slot, call, &onHelperReply, request.get(),
                              static_cast<uint64_t>(usec.count()));
    }
    sd_bus_message_unref(call);
    if (r < 0) {
        request->handler(sd_bus_is_open(bus_.get()) > 0 ? busError(r) : kClosed);
        return std::nullopt;
    }
    pending_.emplace(id, std::move(request));
    QTimer::singleShot(requestTimeout_, this, [this, id] { finish(id, kNoReply); });
    return id;
}

int HelperBusConnection::onHelperReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& request = *static_cast<Request*>(userdata);
    HelperBusConnection& self = *request.owner;
    const char* sender = sd_bus_message_get_sender(reply);
    const bool isError = sd_bus_message_is_method_error(reply, nullptr) != 0;
    const bool fromBus = sender != nullptr && kDBusService == std::string_view(sender);
    if (!isError || (isHelperAnswer(reply) && !fromBus)) {
        // The sender of a reply is the unique name the bus delivered the call to, whoever owns
        // the well-known name now.
        self.checkSender(request, interpret(reply), sender != nullptr ? sender : "");
    } else {
        self.finish(request.id, {HelperReply::Kind::BusError, errorText(reply)});
    }
    return 0;
}

void HelperBusConnection::checkSender(Request& request, HelperReply answer,
                                      const std::string& sender) {
    if (sender.empty() || sender[0] != ':') {
        finish(request.id, notTrusted());
        return;
    }
    if (auto known = checked_.find(sender); known != checked_.end()) {
        finish(request.id, known->second ? std::move(answer) : notTrusted());
        return;
    }
    request.answer = std::move(answer);
    request.sender = sender;
    sd_bus_slot_unref(std::exchange(request.slot, nullptr));
    const int r = sd_bus_call_method_async(bus_.get(), &request.slot, kDBusService, kDBusPath,
                                           kDBusService, "GetConnectionCredentials", &onCredentials,
                                           &request, "s", sender.c_str());
    if (r < 0) {
        finish(request.id, busError(r));
    }
}

int HelperBusConnection::onCredentials(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& request = *static_cast<Request*>(userdata);
    HelperBusConnection& self = *request.owner;
    const bool trusted = credentialsAreTrusted(reply);
    if (!sd_bus_message_is_method_error(reply, nullptr)) {
        self.checked_[request.sender] = trusted;
    }
    self.finish(request.id, trusted ? request.answer : notTrusted());
    return 0;
}

int HelperBusConnection::onNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        HelperProtocol::kBusName == name && oldOwner[0] != '\0') {
        static_cast<HelperBusConnection*>(userdata)->invalidate();
    }
    return 0;
}

void HelperBusConnection::finish(quint64 id, HelperReply reply) {
    auto node = pending_.extract(id);
    if (!node.empty()) {
        // Whatever of it is still outstanding is dropped; its answer, if any, is never seen.
        const std::unique_ptr<Request> request = std::move(node.mapped());
        request->handler(std::move(reply));
    }
}

void HelperBusConnection::process() {
    int r = 0;
    do {
        r = sd_bus_process(bus_.get(), nullptr);
    } while (r > 0);
    if (sd_bus_is_open(bus_.get()) <= 0) {
        // Gone: sd-bus has ended its calls with errors in the loop above; end what is left.
        readable_->setEnabled(false);
        writable_->setEnabled(false);
        busTimer_.stop();
        for (auto& [id, request] : std::exchange(pending_, {})) {
            sd_bus_slot_unref(std::exchange(request->slot, nullptr));
            request->handler(kClosed);
        }
        invalidate();
        return;
    }
    rearm();
}

void HelperBusConnection::rearm() {
    if (sd_bus_is_open(bus_.get()) <= 0) {
        return;
    }
    const int events = sd_bus_get_events(bus_.get());
    writable_->setEnabled(events > 0 && (events & POLLOUT) != 0);
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
        const auto left = std::chrono::microseconds(until) - monotonicNow();
        busTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::max(left, std::chrono::microseconds(0))) +
                        std::chrono::milliseconds(1));
    } else {
        busTimer_.stop();
    }
}

void HelperBusConnection::invalidate() {
    if (invalidated_ || !onInvalidated_) {
        return;
    }
    invalidated_ = true;
    onInvalidated_();
}

HelperReply HelperBusConnection::setDisableSleepBlocking(bool disable,
                                                         std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::optional<HelperReply> result;
    const auto id = send(HelperProtocol::kSetDisableSleep.data(), disable,
                         [&result](HelperReply reply) { result = std::move(reply); });
    // Runs this bus alone, never the event loop, until the answer (with the check of its
    // sender) is in or the limit is reached, however the bus behaves.
    while (!result && sd_bus_is_open(bus_.get()) > 0) {
        while (!result && sd_bus_process(bus_.get(), nullptr) > 0) {
        }
        const auto left = deadline - Clock::now();
        if (result || left <= Clock::duration::zero()) {
            break;
        }
        sd_bus_wait(bus_.get(),
                    static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    if (!result) {
        if (id) {
            finish(*id, sd_bus_is_open(bus_.get()) > 0 ? kNoReply : kClosed);
        }
        return result.value_or(kNoReply);
    }
    rearm();
    return *result;
}

}  // namespace roduvera

#include "HelperBusConnection.h"

#include <QTimer>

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

sdbus::Method helperMethod(const char* member) {
    static const std::string name(HelperProtocol::kBusName);
    static const std::string path(HelperProtocol::kObjectPath);
    static const std::string interface(HelperProtocol::kInterface);
    return {name.c_str(), path.c_str(), interface.c_str(), member};
}

}  // namespace

// One request on its way: the helper's call, then, for an answer from a name not yet
// checked, the bus's credentials of that name.
struct HelperBusConnection::Request {
    explicit Request(ReplyHandler h) : handler(std::move(h)) {}

    ReplyHandler handler;
    sdbus::PendingCalls::Id call = 0;  // the call now outstanding
    HelperReply answer;                // the helper's answer while its sender is checked
    std::string sender;
};

HelperBusConnection::HelperBusConnection(sd_bus* bus, std::chrono::milliseconds requestTimeout)
    : bus_(bus, [this] { ended(); }), calls_(bus), requestTimeout_(requestTimeout) {}

HelperBusConnection::~HelperBusConnection() {
    ownerMatch_.reset();
    auto pending = std::exchange(pending_, {});
    for (auto& [id, request] : pending) {
        calls_.cancel(request->call);
        request->handler(kClosed);
    }
}

void HelperBusConnection::setDisableSleep(bool disable, ReplyHandler handler) {
    send(HelperProtocol::kSetDisableSleep.data(), disable, std::move(handler));
    bus_.rearm();
}

void HelperBusConnection::sleepDisplayNow(ReplyHandler handler) {
    send(HelperProtocol::kSleepDisplayNow.data(), std::nullopt, std::move(handler));
    bus_.rearm();
}

void HelperBusConnection::helperVersion(ReplyHandler handler) {
    send(HelperProtocol::kHelperVersion.data(), std::nullopt, std::move(handler));
    bus_.rearm();
}

void HelperBusConnection::setOnInvalidated(std::function<void()> handler) {
    onInvalidated_ = std::move(handler);
    // The helper's name losing its owner ends this connection as far as the helper is
    // concerned; only the bus driver's word for it counts.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match_async(bus_.get(), &slot,
                               sdbus::nameOwnerChangedRule(HelperProtocol::kBusName).c_str(),
                               &onNameOwnerChanged, nullptr, this) >= 0) {
        ownerMatch_.reset(slot);
    }
    bus_.rearm();
}

std::optional<quint64> HelperBusConnection::send(const char* member, std::optional<bool> disable,
                                                 ReplyHandler handler) {
    const quint64 id = nextId_++;
    auto request = std::make_unique<Request>(std::move(handler));
    // The request's time-out is the timer below, which also counts the time before the bus has
    // accepted the connection and the check of the answering name. The bus's own limit is set a
    // little later, so that a request always ends the same way.
    const auto usec =
        std::chrono::duration_cast<std::chrono::microseconds>(requestTimeout_ + kBusLimitMargin);
    auto replied = [this, id](const sdbus::Reply& reply) { helperReplied(id, reply); };
    const auto call =
        disable ? calls_.callMethod(helperMethod(member), static_cast<uint64_t>(usec.count()),
                                    std::move(replied), "b", static_cast<int>(*disable))
                : calls_.callMethod(helperMethod(member), static_cast<uint64_t>(usec.count()),
                                    std::move(replied), nullptr);
    if (call < 0) {
        request->handler(sd_bus_is_open(bus_.get()) > 0 ? busError(static_cast<int>(call))
                                                        : kClosed);
        return std::nullopt;
    }
    request->call = call;
    pending_.emplace(id, std::move(request));
    QTimer::singleShot(requestTimeout_, this, [this, id] { finish(id, kNoReply); });
    return id;
}

void HelperBusConnection::helperReplied(quint64 id, const sdbus::Reply& reply) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    const char* sender = sd_bus_message_get_sender(reply.message());
    const bool fromBus = sender != nullptr && std::string_view(sender) == sdbus::kBusDriver;
    if (!reply.failed() || (isHelperAnswer(reply.message()) && !fromBus)) {
        // The sender of a reply is the unique name the bus delivered the call to, whoever owns
        // the well-known name now.
        checkSender(id, *found->second, interpret(reply.message()),
                    sender != nullptr ? sender : "");
    } else {
        finish(id, {HelperReply::Kind::BusError, errorText(reply.message())});
    }
}

void HelperBusConnection::checkSender(quint64 id, Request& request, HelperReply answer,
                                      const std::string& sender) {
    if (sender.empty() || sender[0] != ':') {
        finish(id, notTrusted());
        return;
    }
    if (auto known = checked_.find(sender); known != checked_.end()) {
        finish(id, known->second ? std::move(answer) : notTrusted());
        return;
    }
    request.answer = std::move(answer);
    request.sender = sender;
    const auto call = calls_.callMethod(
        sdbus::busDriver("GetConnectionCredentials"), 0,
        [this, id](const sdbus::Reply& reply) { credentialsArrived(id, reply); }, "s",
        sender.c_str());
    if (call < 0) {
        finish(id, busError(static_cast<int>(call)));
        return;
    }
    request.call = call;
}

void HelperBusConnection::credentialsArrived(quint64 id, const sdbus::Reply& reply) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    Request& request = *found->second;
    const bool trusted = credentialsAreTrusted(reply.message());
    if (!reply.failed()) {
        checked_[request.sender] = trusted;
    }
    finish(id, trusted ? request.answer : notTrusted());
}

int HelperBusConnection::onNameOwnerChanged(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    const auto change = sdbus::readNameOwnerChanged(signal);
    if (change && change->name == HelperProtocol::kBusName && !change->oldOwner.empty()) {
        static_cast<HelperBusConnection*>(userdata)->invalidate();
    }
    return 0;
}

void HelperBusConnection::finish(quint64 id, HelperReply reply) {
    auto node = pending_.extract(id);
    if (!node.empty()) {
        // Whatever of it is still outstanding is dropped; its answer, if any, is never seen.
        const std::unique_ptr<Request> request = std::move(node.mapped());
        calls_.cancel(request->call);
        request->handler(std::move(reply));
    }
}

void HelperBusConnection::ended() {
    for (auto& [id, request] : std::exchange(pending_, {})) {
        calls_.cancel(request->call);
        request->handler(kClosed);
    }
    invalidate();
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
    if (!result && id) {
        finish(*id, sd_bus_is_open(bus_.get()) > 0 ? kNoReply : kClosed);
    }
    bus_.rearm();
    return result.value_or(kNoReply);
}

}  // namespace roduvera

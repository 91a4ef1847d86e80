#include "ClientConnection.h"

#include <utility>

namespace roduvera::helper {

ClientConnection::ClientConnection(std::string sender, SleepCommandService& service, Log& log,
                                   std::function<void()> onFinished)
    : sender_(std::move(sender)),
      log_(log),
      onFinished_(std::move(onFinished)),
      runner_(service.newClient()),
      implementation_(*runner_, log) {}

void ClientConnection::submit(HelperRequest request) {
    if (ended_) {
        return;
    }
    if (identity_ == Identity::refused) {
        request.reply->deny(refusal_);
        return;
    }
    queue_.push_back(std::move(request));
    pump();
}

void ClientConnection::identityChecked(const Refusal& refusal) {
    if (identity_ != Identity::unchecked || ended_) {
        return;
    }
    if (!refusal) {
        identity_ = Identity::trusted;
        pump();
        return;
    }
    // A foreign sender: nothing it asked for runs, and its connection counts as ended. Later
    // requests from it are refused in turn until it leaves the bus.
    identity_ = Identity::refused;
    refusal_ = *refusal;
    log_.line("[roduvera-helper] refused caller " + sender_ + ": " + refusal_,
              Log::Priority::warning);
    std::deque<HelperRequest> refused = std::move(queue_);
    queue_.clear();
    for (auto& request : refused) {
        request.reply->deny(refusal_);
    }
    log_.line("[roduvera-helper] connection invalidated");
}

void ClientConnection::end() {
    if (ended_) {
        return;
    }
    auto self = shared_from_this();
    ended_ = true;
    // Requests not yet started are dropped: nobody is left to answer.
    queue_.clear();
    switch (identity_) {
        case Identity::unchecked:
            log_.line("[roduvera-helper] connection invalidated");
            finish();
            break;
        case Identity::refused:
            finish();
            break;
        case Identity::trusted:
            // The switch waits for the request being served, if any, so that it sees the flag
            // that request leaves behind.
            pump();
            break;
    }
}

void ClientConnection::pump() {
    if (pumping_) {
        return;
    }
    auto self = shared_from_this();
    pumping_ = true;
    while (identity_ == Identity::trusted && !busy_ && !finished_) {
        if (queue_.empty()) {
            if (ended_) {
                deadMansSwitch();
            }
            break;
        }
        HelperRequest request = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        serve(std::move(request));
    }
    pumping_ = false;
}

void ClientConnection::serve(HelperRequest request) {
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    std::shared_ptr<RequestReply> reply = std::move(request.reply);
    auto done = [weak] {
        if (auto self = weak.lock()) {
            self->requestDone();
        }
    };
    switch (request.method) {
        case HelperMethod::setDisableSleep:
            implementation_.setDisableSleep(request.disable, [reply, done](auto message) {
                reply->send(message);
                done();
            });
            break;
        case HelperMethod::sleepDisplayNow:
            implementation_.sleepDisplayNow([reply, done](auto message) {
                reply->send(message);
                done();
            });
            break;
        case HelperMethod::helperVersion:
            implementation_.helperVersion([reply, done](const std::string& version) {
                reply->sendVersion(version);
                done();
            });
            break;
    }
}

void ClientConnection::requestDone() {
    busy_ = false;
    pump();
}

void ClientConnection::deadMansSwitch() {
    if (implementation_.disableSleepActive()) {
        // Not a fault of the helper's, but the client went without turning keep-awake off.
        log_.line(
            "[roduvera-helper] client gone while armed \u2014 restoring sleep (dead man's switch)",
            Log::Priority::notice);
        // Only this connection's share goes. The outcome is not looked at: nothing more is
        // logged and nothing is retried.
        runner_->run(SleepCommand::allowSleep, [](int32_t) {});
    } else {
        log_.line("[roduvera-helper] connection invalidated");
    }
    finish();
}

void ClientConnection::finish() {
    finished_ = true;
    if (onFinished_) {
        auto onFinished = std::move(onFinished_);
        onFinished_ = nullptr;
        onFinished();
    }
}

}  // namespace roduvera::helper

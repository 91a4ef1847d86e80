// Fakes for the helper core: a sleep-command runner and a peer verifier whose answers the test
// gives when it likes, and replies that record what was answered and in which order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClientConnection.h"
#include "PeerVerifier.h"
#include "RequestReply.h"
#include "SleepCommandRunner.h"

namespace roduvera::helper::testing {

class FakeRunner final : public SleepCommandRunner {
  public:
    void run(const std::vector<std::string>& arguments, Done done) override {
        commands.push_back(arguments);
        if (immediate) {
            done(*immediate);
        } else {
            pending.push_back(std::move(done));
        }
    }
    // Answers the oldest command still waiting.
    void finishNext(int32_t status) {
        Done done = std::move(pending.front());
        pending.pop_front();
        done(status);
    }

    std::vector<std::vector<std::string>> commands;
    std::deque<Done> pending;
    std::optional<int32_t> immediate;  // answer at once with this status
};

class FakeVerifier final : public PeerVerifier {
  public:
    void verify(const std::string& sender, std::function<void(bool)> done) override {
        asked.push_back(sender);
        if (immediate) {
            done(*immediate);
        } else {
            pending[sender] = std::move(done);
        }
    }
    void answer(const std::string& sender, bool trusted) {
        auto done = std::move(pending.at(sender));
        pending.erase(sender);
        done(trusted);
    }

    std::vector<std::string> asked;
    std::map<std::string, std::function<void(bool)>> pending;
    std::optional<bool> immediate;
};

// Every answer given, in order, as text: "ok", "failed: <text>", "version: <v>", "denied".
struct Answers {
    std::vector<std::string> given;
};

class RecordingReply final : public RequestReply {
  public:
    RecordingReply(std::shared_ptr<Answers> answers, std::string tag)
        : answers_(std::move(answers)), tag_(std::move(tag)) {}
    void send(const std::optional<std::string>& message) override {
        record(message ? "failed: " + *message : "ok");
    }
    void sendVersion(const std::string& version) override { record("version: " + version); }
    void deny() override { record("denied"); }

  private:
    void record(const std::string& what) {
        answers_->given.push_back(tag_.empty() ? what : tag_ + " " + what);
    }
    std::shared_ptr<Answers> answers_;
    std::string tag_;
};

inline HelperRequest makeRequest(HelperMethod method, bool disable,
                                 std::shared_ptr<Answers> answers, std::string tag = "") {
    HelperRequest r;
    r.method = method;
    r.disable = disable;
    r.reply = std::make_unique<RecordingReply>(std::move(answers), std::move(tag));
    return r;
}

}  // namespace roduvera::helper::testing

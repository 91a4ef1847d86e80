// Fakes for the helper core: sleep-command runners and a peer verifier whose answers the test
// gives when it likes, and replies that record what was answered and in which order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ClientConnection.h"
#include "PeerVerifier.h"
#include "RequestReply.h"
#include "SleepCommandRunner.h"

namespace roduvera::helper {

// Names a command in a test's failure message.
inline void PrintTo(SleepCommand command, std::ostream* os) {
    static constexpr const char* kNames[] = {"prohibitSleep", "allowSleep", "displaySleepNow"};
    const auto index = static_cast<std::size_t>(command);
    *os << (index < std::size(kNames) ? kNames[index] : "a command outside the three");
}

namespace testing {

class FakeRunner final : public SleepCommandRunner {
  public:
    void run(SleepCommand command, Done done) override {
        commands.push_back(command);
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

    std::vector<SleepCommand> commands;
    std::deque<Done> pending;
    std::optional<int32_t> immediate;  // answer at once with this status
};

// The machine's sleep commands for any number of clients. Every command of every client lands
// in one list, in order, with the number of the client that ran it (clients are numbered from 0
// in the order they were made); answers come as for FakeRunner.
class FakeSleepCommands final : public SleepCommandService {
  public:
    class Client final : public SleepCommandRunner {
      public:
        Client(FakeSleepCommands& owner, int number) : owner_(owner), number_(number) {
            ++owner_.liveClients;
        }
        ~Client() override { --owner_.liveClients; }
        void run(SleepCommand command, Done done) override {
            owner_.commands.push_back(command);
            owner_.clients.push_back(number_);
            if (owner_.immediate) {
                done(*owner_.immediate);
            } else {
                owner_.pending.push_back(std::move(done));
            }
        }

      private:
        FakeSleepCommands& owner_;
        int number_;
    };

    std::unique_ptr<SleepCommandRunner> newClient() override {
        return std::make_unique<Client>(*this, clientsMade++);
    }
    void finishNext(int32_t status) {
        Done done = std::move(pending.front());
        pending.pop_front();
        done(status);
    }

    using Done = SleepCommandRunner::Done;
    std::vector<SleepCommand> commands;
    std::vector<int> clients;  // which client ran each of commands
    std::deque<Done> pending;
    std::optional<int32_t> immediate;
    int clientsMade = 0;
    int liveClients = 0;
};

class FakeVerifier final : public PeerVerifier {
  public:
    void verify(const std::string& sender, Done done) override {
        asked.push_back(sender);
        if (immediate) {
            done(verdict(*immediate));
        } else {
            pending[sender] = std::move(done);
        }
    }
    void answer(const std::string& sender, bool trusted) {
        auto done = std::move(pending.at(sender));
        pending.erase(sender);
        done(verdict(trusted));
    }
    // A refusal for this reason.
    void refuse(const std::string& sender, const std::string& cause) {
        auto done = std::move(pending.at(sender));
        pending.erase(sender);
        done(cause);
    }

    std::vector<std::string> asked;
    std::map<std::string, Done> pending;
    std::optional<bool> immediate;

  private:
    static Refusal verdict(bool trusted) {
        return trusted ? Refusal() : Refusal("not the application");
    }
};

// Every answer given, in order, as text: "ok", "failed: <text>", "version: <v>", "denied".
struct Answers {
    std::vector<std::string> given;
    std::vector<std::string> denials;  // the cause of every denial, in order
};

class RecordingReply final : public RequestReply {
  public:
    RecordingReply(std::shared_ptr<Answers> answers, std::string tag)
        : answers_(std::move(answers)), tag_(std::move(tag)) {}
    void send(const std::optional<std::string>& message) override {
        record(message ? "failed: " + *message : "ok");
    }
    void sendVersion(const std::string& version) override { record("version: " + version); }
    void deny(const std::string& cause) override {
        answers_->denials.push_back(cause);
        record("denied");
    }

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

}  // namespace testing
}  // namespace roduvera::helper

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "HelperClient.h"
#include "HelperError.h"
#include "HelperManager.h"
#include "MainQueue.h"

namespace roduvera {

// Keeps trying to reach a helper that did not answer: up to kRounds rounds of up to
// kAttemptsPerRound attempts. Every round begins by registering the daemon afresh, in the
// background (never asking for a password); every attempt waits kPause on the main queue,
// counted from the step before it; an attempt that finds the helper unreachable drops the
// connection, so the next one opens a fresh one. The first answer
// that is not "unreachable" ends the schedule, and so does the last attempt of the last round.
// Main thread only.
class HelperRetry {
  public:
    static constexpr int kRounds = 3;
    static constexpr int kAttemptsPerRound = 24;
    static constexpr std::chrono::milliseconds kPause{600};

    // Takes an attempt's answer: none when the helper accepted, else why not.
    using Answer = std::function<void(const std::optional<HelperError>&)>;

    struct Steps {
        // Whether the helper is still wanted; asked when a pause ends and when an answer (of an
        // attempt or of a registration) arrives. False ends the schedule there, without another
        // step.
        std::function<bool()> wanted;
        // Sends one attempt and hands its answer on, at most once, from the main queue.
        std::function<void(Answer)> attempt;
        // How the schedule ended: no error when the helper accepted, its refusal, or the last
        // attempt's unreachable error once every attempt of every round found it unreachable.
        std::function<void(const std::optional<HelperError>&)> outcome;
        // A round begins, with the rounds left counting this one (kRounds down to 1); runs
        // before the daemon is registered afresh. May be empty.
        std::function<void(int roundsLeft)> roundBegins = {};
    };

    HelperRetry(MainQueue& mainQueue, HelperManager& manager, HelperClient& client);
    ~HelperRetry();
    HelperRetry(const HelperRetry&) = delete;
    HelperRetry& operator=(const HelperRetry&) = delete;

    // Begins the first round at once. A schedule still under way ends without another step.
    void start(Steps steps);

  private:
    struct Chain;
    static void beginRound(const std::shared_ptr<Chain>& chain, int roundsLeft);
    static void pauseThenAttempt(const std::shared_ptr<Chain>& chain, int attemptsLeft,
                                 int roundsLeft);
    static void attempt(const std::shared_ptr<Chain>& chain, int attemptsLeft, int roundsLeft);
    static void answered(const std::shared_ptr<Chain>& chain,
                         const std::optional<HelperError>& error, int attemptsLeft, int roundsLeft);

    MainQueue& mainQueue_;
    HelperManager& manager_;
    HelperClient& client_;
    // The schedule under way. Its queued steps and pending answers hold it weakly, so replacing
    // or dropping it ends them.
    std::shared_ptr<Chain> chain_;
};

}  // namespace roduvera

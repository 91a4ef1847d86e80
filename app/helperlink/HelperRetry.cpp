#include "HelperRetry.h"

#include <utility>

namespace roduvera {

struct HelperRetry::Chain {
    MainQueue& mainQueue;
    HelperManager& manager;
    HelperClient& client;
    Steps steps;
};

HelperRetry::HelperRetry(MainQueue& mainQueue, HelperManager& manager, HelperClient& client)
    : mainQueue_(mainQueue), manager_(manager), client_(client) {}

HelperRetry::~HelperRetry() = default;

void HelperRetry::start(Steps steps) {
    chain_ = std::make_shared<Chain>(Chain{mainQueue_, manager_, client_, std::move(steps)});
    // The step runs on a reference of its own: whatever a callback does to chain_, the chain it
    // belongs to lives until the step returns.
    const std::shared_ptr<Chain> chain = chain_;
    beginRound(chain, kRounds);
}

void HelperRetry::beginRound(const std::shared_ptr<Chain>& chain, int roundsLeft) {
    if (chain->steps.roundBegins) {
        chain->steps.roundBegins(roundsLeft);
    }
    // The first pause is counted from the registration's answer. A refusal there (a background
    // step may not ask for a password) is only logged: the attempts go on regardless.
    chain->manager.reload([weak = std::weak_ptr<Chain>(chain), roundsLeft](HelperManager::State) {
        if (auto alive = weak.lock(); alive && alive->steps.wanted()) {
            alive->client.disconnect();
            pauseThenAttempt(alive, kAttemptsPerRound, roundsLeft);
        }
    });
}

void HelperRetry::pauseThenAttempt(const std::shared_ptr<Chain>& chain, int attemptsLeft,
                                   int roundsLeft) {
    chain->mainQueue.after(kPause, [weak = std::weak_ptr<Chain>(chain), attemptsLeft, roundsLeft] {
        if (auto alive = weak.lock(); alive && alive->steps.wanted()) {
            attempt(alive, attemptsLeft, roundsLeft);
        }
    });
}

void HelperRetry::attempt(const std::shared_ptr<Chain>& chain, int attemptsLeft, int roundsLeft) {
    chain->steps.attempt([weak = std::weak_ptr<Chain>(chain), attemptsLeft,
                          roundsLeft](const std::optional<HelperError>& error) {
        if (auto alive = weak.lock(); alive && alive->steps.wanted()) {
            answered(alive, error, attemptsLeft, roundsLeft);
        }
    });
}

void HelperRetry::answered(const std::shared_ptr<Chain>& chain,
                           const std::optional<HelperError>& error, int attemptsLeft,
                           int roundsLeft) {
    if (!error || !error->isUnreachable()) {
        chain->steps.outcome(error);
    } else if (attemptsLeft > 1) {
        chain->client.disconnect();
        pauseThenAttempt(chain, attemptsLeft - 1, roundsLeft);
    } else if (roundsLeft > 1) {
        beginRound(chain, roundsLeft - 1);
    } else {
        chain->steps.outcome(error);
    }
}

}  // namespace roduvera

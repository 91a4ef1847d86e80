// Decides whether a sender on the bus is the trusted application, and if not, says why.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace roduvera::helper {

// No refusal: the sender is trusted. A refusal says in plain words why not ("not authorized:
// session 3 inactive"), for the log and for the refused caller.
using Refusal = std::optional<std::string>;

class PeerVerifier {
  public:
    using Done = std::function<void(Refusal refusal)>;
    virtual ~PeerVerifier() = default;
    // Answers once, later or before returning. A sender that cannot be checked is not trusted.
    virtual void verify(const std::string& sender, Done done) = 0;
};

// Trusts a sender only when both verifiers do; the second is asked only after the first said
// yes.
class BothVerifiers final : public PeerVerifier {
  public:
    BothVerifiers(PeerVerifier& first, PeerVerifier& second) : first_(first), second_(second) {}
    void verify(const std::string& sender, Done done) override {
        first_.verify(sender, [this, sender, done](Refusal refusal) {
            if (refusal) {
                done(std::move(refusal));
                return;
            }
            second_.verify(sender, done);
        });
    }

  private:
    PeerVerifier& first_;
    PeerVerifier& second_;
};

}  // namespace roduvera::helper

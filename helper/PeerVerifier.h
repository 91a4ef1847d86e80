// Decides whether a sender on the bus is the trusted application.
#pragma once

#include <functional>
#include <string>

namespace roduvera::helper {

class PeerVerifier {
  public:
    virtual ~PeerVerifier() = default;
    // Answers once, later or before returning. A sender that cannot be checked is not trusted.
    virtual void verify(const std::string& sender, std::function<void(bool trusted)> done) = 0;
};

// Trusts a sender only when both verifiers do; the second is asked only after the first said
// yes.
class BothVerifiers final : public PeerVerifier {
  public:
    BothVerifiers(PeerVerifier& first, PeerVerifier& second) : first_(first), second_(second) {}
    void verify(const std::string& sender, std::function<void(bool trusted)> done) override {
        first_.verify(sender, [this, sender, done](bool trusted) {
            if (!trusted) {
                done(false);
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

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

}  // namespace roduvera::helper

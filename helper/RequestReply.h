// The answer channel of one request from a client. Exactly one of the methods is called, at
// most once; destroying it unanswered means the client is gone and no answer is owed.
#pragma once

#include <optional>
#include <string>

namespace roduvera::helper {

class RequestReply {
  public:
    virtual ~RequestReply() = default;
    // No message: success. A message: the helper's failure, carrying that text.
    virtual void send(const std::optional<std::string>& message) = 0;
    // The version string of HelperVersion.
    virtual void sendVersion(const std::string& version) = 0;
    // The sender is not the trusted application; cause says why, in plain words.
    virtual void deny(const std::string& cause) = 0;
};

}  // namespace roduvera::helper

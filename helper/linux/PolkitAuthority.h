// Asks polkit whether a sender on the bus may keep the machine awake: the action
// it.ruvev.roduvera.helper.keep-awake for the sender's bus name, without interaction. polkit
// grants it to users of an active local session only. No answer, an error or a missing polkit
// all mean no; the question is asynchronous, so a slow polkit holds up only the sender asked
// about. A refusal names polkit's answer and the state of the sender's login session.
#pragma once

#include <string>

#include "CallerSession.h"
#include "PeerVerifier.h"
#include "PendingCalls.h"

namespace roduvera::helper {

class PolkitAuthority final : public PeerVerifier {
  public:
    static constexpr const char* kAction = "it.ruvev.roduvera.helper.keep-awake";

    PolkitAuthority(sd_bus* bus, CallerSession& sessions);
    void verify(const std::string& sender, Done done) override;

    // The refusal when polkit did not authorize the action: challenge is polkit's word that
    // an authentication could have authorized it; session, the sender's session in words.
    static std::string notAuthorized(bool challenge, const std::string& session);

  private:
    CallerSession& sessions_;
    sdbus::PendingCalls calls_;
};

}  // namespace roduvera::helper

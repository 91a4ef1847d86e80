// Asks polkit whether a sender on the bus may keep the machine awake: the action
// it.ruvev.roduvera.helper.keep-awake for the sender's bus name, without interaction. polkit
// grants it to users of an active local session only. No answer, an error or a missing polkit
// all mean no; the question is asynchronous, so a slow polkit holds up only the sender asked
// about.
#pragma once

#include "PeerVerifier.h"
#include "SdBus.h"

namespace roduvera::helper {

class PolkitAuthority final : public PeerVerifier {
  public:
    static constexpr const char* kAction = "it.ruvev.roduvera.helper.keep-awake";

    explicit PolkitAuthority(sd_bus* bus);
    void verify(const std::string& sender, std::function<void(bool trusted)> done) override;

  private:
    sd_bus* bus_;
    AsyncCalls calls_;
};

}  // namespace roduvera::helper

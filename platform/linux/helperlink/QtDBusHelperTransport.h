#pragma once

#include <memory>

#include "HelperTransport.h"

namespace roduvera {

// The helper on the system bus. Every connection is a private bus connection of its own, so
// the helper sees each one as a client with its own unique name, and sees it end when it is
// destroyed. Answers are accepted only from the trusted helper (see HelperPeerCheck).
// Connections must be used and destroyed on a thread with a running Qt event loop (the main
// thread); their asynchronous handlers run there too.
class QtDBusHelperTransport final : public HelperTransport {
  public:
    std::unique_ptr<HelperConnection> connect() override;
};

}  // namespace roduvera

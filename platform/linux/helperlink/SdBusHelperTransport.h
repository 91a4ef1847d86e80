#pragma once

#include <chrono>
#include <memory>

#include "HelperTransport.h"

namespace roduvera {

// The helper on the system bus. Every connection is a private bus connection of its own, so
// the helper sees each one as a client with its own unique name, and sees it end when it is
// destroyed. Answers are accepted only from the trusted helper (see TrustedExecutable).
// Opening a connection never waits for the bus: it authenticates in the background, driven by
// the Qt event loop of the thread that uses it (the main thread), where its asynchronous
// handlers run too. A request the helper or the bus leaves unanswered ends as a bus error after
// the request time-out.
class SdBusHelperTransport final : public HelperTransport {
  public:
    // The bus's usual limit for a method call.
    static constexpr std::chrono::milliseconds kRequestTimeout{25000};

    explicit SdBusHelperTransport(std::chrono::milliseconds requestTimeout = kRequestTimeout)
        : requestTimeout_(requestTimeout) {}

    std::unique_ptr<HelperConnection> connect() override;

  private:
    std::chrono::milliseconds requestTimeout_;
};

}  // namespace roduvera

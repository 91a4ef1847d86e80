// One client of the helper: one bus connection (one unique sender name) of the application.
// It holds that connection's sleep-command runner, whose prohibition is this connection's own
// share, and its HelperImplementation; waits for the sender's identity before serving anything,
// serves the requests strictly one after another in arrival order, and when the connection ends
// applies the dead man's switch to its own share.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "HelperImplementation.h"
#include "Log.h"
#include "PeerVerifier.h"
#include "RequestReply.h"
#include "SleepCommandRunner.h"

namespace roduvera::helper {

enum class HelperMethod { setDisableSleep, sleepDisplayNow, helperVersion };

struct HelperRequest {
    HelperMethod method = HelperMethod::helperVersion;
    bool disable = false;  // the argument of setDisableSleep
    std::unique_ptr<RequestReply> reply;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
  public:
    // sender names the connection in the log; its runner comes from service. onFinished runs
    // once, when nothing more will happen on this connection.
    ClientConnection(std::string sender, SleepCommandService& service, Log& log,
                     std::function<void()> onFinished);
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    void submit(HelperRequest request);
    // The verdict on the sender; requests that came before it wait for it.
    void identityChecked(const Refusal& refusal);
    // The sender has left the bus.
    void end();

    bool disableSleepActive() const { return implementation_.disableSleepActive(); }

  private:
    enum class Identity { unchecked, trusted, refused };

    void pump();
    void serve(HelperRequest request);
    void requestDone();
    void deadMansSwitch();
    void finish();

    std::string sender_;
    Log& log_;
    std::function<void()> onFinished_;
    // Declared before the implementation that runs its commands, so it goes after it.
    std::unique_ptr<SleepCommandRunner> runner_;
    HelperImplementation implementation_;
    std::string refusal_;  // why the sender was refused
    std::deque<HelperRequest> queue_;
    Identity identity_ = Identity::unchecked;
    bool busy_ = false;     // a request is being served
    bool pumping_ = false;  // pump() is on the stack
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace roduvera::helper

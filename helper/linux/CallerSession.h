// What logind knows of the login session of a sender on the bus, in a few words for a refusal:
// "session 3 inactive on seat0", "session 7 active, remote, without a seat", "no login session".
// The session is the one the sender's process belongs to, or else its user's display session:
// the one polkit judges such a process by.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "PendingCalls.h"

namespace roduvera::helper {

class CallerSession {
  public:
    struct Facts {
        std::string id;  // empty: the sender belongs to no session
        bool active = false;
        std::string state;  // logind's word: "active", "online" or "closing"
        bool remote = false;
        std::string seat;     // empty: no seat
        std::string unknown;  // why nothing could be learnt, when nothing could
    };
    static std::string describe(const Facts& facts);

    explicit CallerSession(sd_bus* bus);
    CallerSession(const CallerSession&) = delete;
    CallerSession& operator=(const CallerSession&) = delete;

    // Answers once, unless this object goes first.
    void describe(const std::string& sender, std::function<void(std::string)> done);

  private:
    struct Query;
    void sessionOfProcess(const std::shared_ptr<Query>& query, uint32_t pid);
    void displaySessionOfUser(const std::shared_ptr<Query>& query);
    void readSession(const std::shared_ptr<Query>& query, const std::string& path);

    sdbus::PendingCalls calls_;
};

}  // namespace roduvera::helper

/*
 * Asks the services one at a time: ask() calls itself with the next index from inside an answer
 * and stops at the first cookie. The hold records that service's index, so uninhibit() returns the
 * cookie to the service that issued it.
 */
#include "ScreenInhibitors.h"

#include <utility>

namespace roduvera {

ScreenInhibitors::ScreenInhibitors(std::vector<ScreenInhibitor*> inOrder)
    : services_(std::move(inOrder)) {}

void ScreenInhibitors::inhibit(const std::string& reason, Done done) {
    ask(0, reason, false, std::move(done));
}

// A service answering after this object has gone gets its cookie straight back, and nobody is
// told.
void ScreenInhibitors::ask(std::size_t index, const std::string& reason, bool offered, Done done) {
    if (index == services_.size()) {
        done({std::nullopt, offered});
        return;
    }
    ScreenInhibitor* service = services_[index];
    service->inhibit(reason, [this, alive = lifetime_.watch(), service, index, reason, offered,
                              done = std::move(done)](const ScreenInhibitor::Reply& reply) mutable {
        if (!alive.alive()) {
            if (reply.cookie) {
                service->uninhibit(*reply.cookie);
            }
            return;
        }
        if (reply.cookie) {
            done({Hold{index, *reply.cookie}, true});
            return;
        }
        // A single service that was there but gave no cookie keeps offered true to the end:
        // absent, refused, absent reports true, while all absent reports false.
        ask(index + 1, reason, offered || !reply.absent, std::move(done));
    });
}

void ScreenInhibitors::uninhibit(const Hold& hold) {
    if (hold.service < services_.size()) {
        services_[hold.service]->uninhibit(hold.cookie);
    }
}

}  // namespace roduvera

/*
 * Passes one client's sleep commands to its runner and turns each exit status into a reply. Both
 * commands go through run, which differs only in the command and in the step taken on success; the
 * version is answered at once, without the runner.
 */
#include "HelperImplementation.h"

#include <utility>

#include "RoduveraIDs.h"

namespace roduvera::helper {
namespace {

// A command as the protocol's failure replies name it; clients read these words.
std::string replyName(SleepCommand command) {
    return command == SleepCommand::displaySleepNow ? "pmset displaysleepnow" : "pmset";
}

}  // namespace

HelperImplementation::HelperImplementation(SleepCommandRunner& runner, Log& log)
    : runner_(runner), log_(log) {}

void HelperImplementation::setDisableSleep(bool disable, Reply reply) {
    run(disable ? SleepCommand::prohibitSleep : SleepCommand::allowSleep, std::move(reply),
        [this, disable] {
            // Reached only on status 0: a failed allowSleep leaves the flag set, so the
            // connection's end still gives the share back.
            disableSleepActive_ = disable;
            log_.line(std::string("[roduvera-helper] disablesleep -> ") + (disable ? "1" : "0"));
        });
}

void HelperImplementation::sleepDisplayNow(Reply reply) {
    run(SleepCommand::displaySleepNow, std::move(reply),
        [this] { log_.line("[roduvera-helper] displaysleepnow"); });
}

void HelperImplementation::run(SleepCommand command, Reply reply, std::function<void()> succeeded) {
    runner_.run(command, lifetime_.guard([command = replyName(command), reply = std::move(reply),
                                          succeeded = std::move(succeeded)](int32_t status) {
        if (status == -1) {
            reply("failed to run " + command);
            return;
        }
        if (status != 0) {
            reply(command + " exited with status " + std::to_string(status));
            return;
        }
        // Must come before the reply, which lets the connection start its next request or its end,
        // where this flag is read.
        succeeded();
        reply(std::nullopt);
    }));
}

void HelperImplementation::helperVersion(std::function<void(std::string)> reply) {
    reply(std::string(RoduveraIDs::helperVersion));
}

}  // namespace roduvera::helper

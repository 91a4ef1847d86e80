#include "HelperImplementation.h"

#include <utility>

#include "RoduveraIDs.h"

namespace roduvera::helper {

HelperImplementation::HelperImplementation(SleepCommandRunner& runner, Log& log)
    : runner_(runner), log_(log) {}

void HelperImplementation::setDisableSleep(bool disable, Reply reply) {
    const auto& arguments = disable ? SleepCommands::kProhibitSleep : SleepCommands::kAllowSleep;
    run(arguments, "pmset", std::move(reply), [this, disable] {
        disableSleepActive_ = disable;
        log_.line(std::string("[roduvera-helper] disablesleep -> ") + (disable ? "1" : "0"));
    });
}

void HelperImplementation::sleepDisplayNow(Reply reply) {
    run(SleepCommands::kDisplaySleepNow, "pmset displaysleepnow", std::move(reply),
        [this] { log_.line("[roduvera-helper] displaysleepnow"); });
}

void HelperImplementation::run(const std::vector<std::string>& arguments, std::string command,
                               Reply reply, std::function<void()> succeeded) {
    runner_.run(arguments, lifetime_.guard([command = std::move(command), reply = std::move(reply),
                                            succeeded = std::move(succeeded)](int32_t status) {
        if (status == -1) {
            reply("failed to run " + command);
            return;
        }
        if (status != 0) {
            reply(command + " exited with status " + std::to_string(status));
            return;
        }
        succeeded();
        reply(std::nullopt);
    }));
}

void HelperImplementation::helperVersion(std::function<void(std::string)> reply) {
    reply(std::string(RoduveraIDs::helperVersion));
}

}  // namespace roduvera::helper

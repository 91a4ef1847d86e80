#include "HelperImplementation.h"

#include <utility>

#include "RoduveraIDs.h"

namespace roduvera::helper {

HelperImplementation::HelperImplementation(SleepCommandRunner& runner, Log& log)
    : runner_(runner), log_(log) {}

void HelperImplementation::setDisableSleep(bool disable, Reply reply) {
    const auto& arguments = disable ? SleepCommands::kProhibitSleep : SleepCommands::kAllowSleep;
    std::weak_ptr<char> alive = alive_;
    runner_.run(arguments, [this, alive, disable, reply = std::move(reply)](int32_t status) {
        if (alive.expired()) {
            return;
        }
        if (status == -1) {
            reply("failed to run pmset");
            return;
        }
        if (status != 0) {
            reply("pmset exited with status " + std::to_string(status));
            return;
        }
        disableSleepActive_ = disable;
        log_.line(std::string("[roduvera-helper] disablesleep -> ") + (disable ? "1" : "0"));
        reply(std::nullopt);
    });
}

void HelperImplementation::sleepDisplayNow(Reply reply) {
    std::weak_ptr<char> alive = alive_;
    runner_.run(SleepCommands::kDisplaySleepNow,
                [this, alive, reply = std::move(reply)](int32_t status) {
                    if (alive.expired()) {
                        return;
                    }
                    if (status == -1) {
                        reply("failed to run pmset displaysleepnow");
                        return;
                    }
                    if (status != 0) {
                        reply("pmset displaysleepnow exited with status " + std::to_string(status));
                        return;
                    }
                    log_.line("[roduvera-helper] displaysleepnow");
                    reply(std::nullopt);
                });
}

void HelperImplementation::helperVersion(std::function<void(std::string)> reply) {
    reply(std::string(RoduveraIDs::helperVersion));
}

}  // namespace roduvera::helper

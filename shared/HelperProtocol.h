// The helper protocol as it travels on the system bus. Each of the three messages is one
// method; an absent reply string is a plain method return, a present one is the error
// kFailedError carrying the text.
#pragma once

#include <string_view>

#include "RoduveraIDs.h"

namespace roduvera::HelperProtocol {

inline constexpr std::string_view kBusName = RoduveraIDs::machServiceName;
inline constexpr std::string_view kObjectPath = "/it/ruvev/roduvera/helper";
inline constexpr std::string_view kInterface = "it.ruvev.roduvera.helper";
inline constexpr std::string_view kFailedError = "it.ruvev.roduvera.helper.Failed";

// setDisableSleep:reply:
inline constexpr std::string_view kSetDisableSleep = "SetDisableSleep";
// sleepDisplayNowWithReply:
inline constexpr std::string_view kSleepDisplayNow = "SleepDisplayNow";
// helperVersionWithReply:
inline constexpr std::string_view kHelperVersion = "HelperVersion";

// The systemd unit that carries the helper, and the application's own session-bus name.
inline constexpr std::string_view kUnitName = "it.ruvev.roduvera.helper.service";
inline constexpr std::string_view kAppBusName = RoduveraIDs::appBundleID;

}  // namespace roduvera::HelperProtocol

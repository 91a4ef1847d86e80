/*
 * Turns the program's arguments into one CommandLine value, and holds the help text. The first
 * argument picks the action, and the remaining ones are checked against that action in turn.
 * Durations go through readDuration, which keeps two kinds of fault apart so that parse can word
 * them differently; parseDuration offers the same reading without the kind. The first mistake
 * found ends the reading, and refusal turns it into a line for the user. Nothing here prints,
 * exits or keeps state between calls.
 */
#include "CommandLine.h"

#include <cstdint>
#include <utility>

namespace roduvera {

namespace {

// Longer than any keep-awake anyone means, short enough for the bus's unsigned seconds.
constexpr std::int64_t kLongestSeconds = 366LL * 24 * 3600;
// What every duration mistake says.
constexpr const char* kDurations = "use 1s to 8784h (366 days), such as 90m, 2h or 1h30m";

CommandLine refusal(std::string text) {
    CommandLine line;
    line.action = CommandLine::Action::Mistake;
    line.mistake = "roduvera: " + std::move(text) + " (see roduvera --help)";
    return line;
}

}  // namespace

namespace {

// form is text that does not follow the pattern; range is a well-formed duration that adds up to
// zero or to more than kLongestSeconds.
enum class DurationFault { none, form, range };

// The seconds of text, or why there are none: not a duration at all, or one out of range.
std::pair<std::chrono::seconds, DurationFault> readDuration(std::string_view text) {
    // A letter's position here is both its index in kUnitSeconds and its rank in the required
    // order, so the two lists must be changed together.
    constexpr std::string_view kUnits = "hms";
    constexpr std::int64_t kUnitSeconds[] = {3600, 60, 1};
    std::int64_t total = 0;
    bool tooLong = false;
    std::size_t nextUnit = 0;  // units must come in the order h, m, s
    std::size_t i = 0;
    if (text.empty()) {
        return {{}, DurationFault::form};
    }
    // Each round reads one number and its unit: for 1h30m the first adds 1 * 3600 and moves
    // nextUnit to 1, the second adds 30 * 60, giving 5400.
    while (i < text.size()) {
        std::int64_t value = 0;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Past the limit the digits are skipped instead of added up, so a number of any length
            // cannot overflow. The scan still runs to the end, because a bad form later in the
            // text is reported ahead of the range: 99999999h5 is a form fault.
            if (!tooLong) {
                value = value * 10 + (text[i] - '0');
                tooLong = value > kLongestSeconds;
            }
            ++i;
        }
        if (i == start || i == text.size()) {
            return {{},
                    DurationFault::form};  // a unit without a number, or a number without a unit
        }
        const std::size_t unit = kUnits.find(text[i]);
        // nextUnit is one past the last unit used, so this turns away a repeated unit as well as a
        // wrong order: in 2h1h the second h has index 0, below 1.
        if (unit == std::string_view::npos || unit < nextUnit) {
            return {{}, DurationFault::form};
        }
        if (!tooLong) {
            total += value * kUnitSeconds[unit];
            tooLong = total > kLongestSeconds;
        }
        nextUnit = unit + 1;
        ++i;
    }
    // 0s and 0h0m are well formed, so zero is a range fault.
    if (tooLong || total == 0) {
        return {{}, DurationFault::range};
    }
    return {std::chrono::seconds(total), DurationFault::none};
}

}  // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    const auto [seconds, fault] = readDuration(text);
    if (fault != DurationFault::none) {
        return std::nullopt;
    }
    return seconds;
}

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    if (arguments.empty()) {
        return line;
    }
    const std::string& first = arguments[0];
    if (first == "--help" || first == "-h") {
        line.action = Action::Help;
        return line;
    }
    if (first == "--version") {
        line.action = Action::Version;
        return line;
    }
    if (first == "on") {
        line.action = Action::On;
    } else if (first == "off") {
        line.action = Action::Off;
    } else if (first == "status") {
        line.action = Action::Status;
    } else if (first == "run") {
        line.action = Action::Run;
    } else if (!first.empty() && first[0] == '-') {
        return refusal("unknown option " + first);
    } else {
        return refusal("unknown command " + first);
    }

    const bool takesFor = line.action == Action::On || line.action == Action::Run;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            // Help wins over what was read so far, and the reset drops a limit or json flag
            // already stored. A mistake earlier in the line is refused before this is reached.
            line = CommandLine{};
            line.action = Action::Help;
            return line;
        }
        // Everything after -- is taken as it stands, a further --help or --for included, which is
        // why this ends the loop.
        if (line.action == Action::Run && arg == "--") {
            line.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                arguments.end());
            break;
        }
        if (takesFor && (arg == "--for" || arg.rfind("--for=", 0) == 0)) {
            std::string value;
            if (arg == "--for") {
                if (i + 1 == arguments.size()) {
                    return refusal(std::string("--for needs a duration; ") + kDurations);
                }
                value = arguments[++i];
            } else {
                // Six is the length of --for= itself; with nothing after it the value is empty,
                // which readDuration reports as a form fault.
                value = arg.substr(6);
            }
            const auto [duration, fault] = readDuration(value);
            if (fault == DurationFault::form) {
                return refusal("unknown duration " + value + "; " + kDurations);
            }
            if (fault == DurationFault::range) {
                return refusal("duration " + value + " is out of range; " + kDurations);
            }
            line.limit = duration;
            continue;
        }
        if (line.action == Action::Status && arg == "--json") {
            line.json = true;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            return refusal("unknown option " + arg + " for " + first);
        }
        if (line.action == Action::Run) {
            return refusal("put -- before the command to run: roduvera run -- " + arg);
        }
        return refusal("unexpected argument " + arg + " for " + first);
    }
    // Covers both run alone and run -- with nothing after it.
    if (line.action == Action::Run && line.command.empty()) {
        return refusal("run needs a command after --");
    }
    return line;
}

// The raw string keeps its line breaks and indentation as typed. The bounds and examples of a
// duration are written out by hand, so they must follow any change to kLongestSeconds and
// kDurations.
std::string commandLineHelp() {
    return R"(Usage: roduvera [COMMAND]

Keeps this laptop awake with its lid closed, with guards for heat, power and battery.
Without a command, starts the tray application (one per session).

Commands (they talk to the running application; on and run start it when none
runs, unless roduvera was removed by its Uninstall):
  on [--for DURATION]           turn keep-awake on; with --for, it turns off again
                                when the time is up
  off                           turn keep-awake off
  status [--json]               say whether keep-awake is on, how many runs hold it,
                                how long its time limit leaves it on, and why it last
                                turned off
  run [--for DURATION] -- CMD [ARGS...]
                                keep awake while CMD runs, then turn off again unless
                                keep-awake was already on; with --for, at most that long.
                                The exit status is CMD's (127 when it is not found, 126
                                when it cannot be run: both before anything turns on), or
                                125 when keep-awake could not be turned on (the reason
                                goes to stderr, CMD is not run). Several runs at once keep
                                it on until the last ends. Ctrl-C and SIGTERM reach CMD.

DURATION is hours, minutes and seconds in that order, such as 90m, 2h, 1h30m or
45s: from 1s to 8784h (366 days).
A guard that turns keep-awake off (too warm, unplugged, battery at its floor) does so
whatever the command line asked. Whatever turns it off while CMD runs (a guard, the
time limit, an off), run prints the reason on one line and CMD goes on.

Options:
  -h, --help                    show this help
  --version                     show the version

Exit status: 0 done; 2 a mistake on the command line, no session bus, keep-awake
refused, or roduvera removed by its Uninstall (the reason is printed; starting roduvera
from the desktop's menu sets it up again); run: CMD's status, or 125 whenever
keep-awake could not be turned on, for any of these reasons.
Scripts can use the session bus directly: it.ruvev.roduvera, object /it/ruvev/roduvera,
interface it.ruvev.roduvera.Control (TurnOnFor and Hold take seconds, 0 for no limit).
)";
}

}  // namespace roduvera

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roduvera {

// What the program was asked to do by its arguments. Read before anything else starts, so a
// mistake is refused without a display or a bus.
struct CommandLine {
    enum class Action { App, Help, Version, On, Off, Status, Run, Mistake };

    Action action = Action::App;
    std::chrono::seconds limit{0};     // --for; 0 when not given
    bool json = false;                 // status --json
    std::vector<std::string> command;  // run: the command and its arguments
    std::string mistake;               // Mistake: one line for the user

    static CommandLine parse(const std::vector<std::string>& arguments);
};

// "90m", "2h", "1h30m", "45s": hours, minutes and seconds in that order, each at most once,
// more than nothing in all. Empty for anything else.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// The text of --help.
std::string commandLineHelp();

}  // namespace roduvera

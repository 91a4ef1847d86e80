/*
 * Checks how the command line is read, from the text of one duration up to whole argument lists,
 * refusals and the help text. Two tables drive the parameterised suites: one feeds duration texts
 * to parseDuration, the other feeds argument lists to CommandLine::parse and compares the refusal
 * word for word. The plain tests read the action, limit, command and JSON flag from the parsed
 * result. Duration limits appear in the tables and in the help test, so a changed limit or wording
 * has to be changed in each.
 */
#include <gtest/gtest.h>

#include "CaseName.h"
#include "CommandLine.h"

namespace roduvera {
namespace {

using namespace std::chrono_literals;
using Action = CommandLine::Action;

struct DurationCase {
    // Printed when the comparison fails, since the parsed value alone would not tell which row it
    // came from.
    const char* text;
    // Empty means refused. Malformed and out-of-range texts look alike here; the Mistakes table
    // tells them apart by their messages.
    std::optional<std::chrono::seconds> seconds;
};

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, ReadHoursMinutesAndSecondsInOrder) {
    EXPECT_EQ(parseDuration(GetParam().text), GetParam().seconds) << GetParam().text;
}

// A part may be zero as long as the total is not: 0h1s gives 1s, while 0m is refused. Units go
// from large to small and appear once, so 30m1h and 1h1h fail although each part is readable. The
// upper bound is inclusive: 366 days of 24 hours make 8784h, and 8785h is one too many. The row of
// twenty nines exceeds a 64-bit integer, so it must be refused and not wrap into range. Index and
// text both go into the case name.
INSTANTIATE_TEST_SUITE_P(
    Texts, Durations,
    ::testing::Values(DurationCase{"90m", 90min}, DurationCase{"2h", 2h},
                      DurationCase{"1h30m", 90min}, DurationCase{"2s", 2s},
                      DurationCase{"1h0m5s", 3605s}, DurationCase{"0h1s", 1s},
                      DurationCase{"", std::nullopt}, DurationCase{"90", std::nullopt},
                      DurationCase{"m", std::nullopt}, DurationCase{"0m", std::nullopt},
                      DurationCase{"1.5h", std::nullopt}, DurationCase{"30m1h", std::nullopt},
                      DurationCase{"1h1h", std::nullopt}, DurationCase{"5d", std::nullopt},
                      DurationCase{"-5m", std::nullopt}, DurationCase{"2H", std::nullopt},
                      DurationCase{"8784h", 8784h},  // a leap year, the longest
                      DurationCase{"8785h", std::nullopt},
                      DurationCase{"99999999999999999999s", std::nullopt}),
    [](const auto& info) { return testing::caseName(info.index, info.param.text); });

// Takes the list by value so that tests can pass a braced list directly.
CommandLine parse(std::vector<std::string> args) {
    return CommandLine::parse(args);
}

TEST(CommandLines, NoArgumentsStartTheApplication) {
    EXPECT_EQ(parse({}).action, Action::App);
}

// Help wins over a missing command: run alone is a mistake, yet run --help asks for help.
TEST(CommandLines, HelpAndVersionAnywhereTheyMakeSense) {
    EXPECT_EQ(parse({"--help"}).action, Action::Help);
    EXPECT_EQ(parse({"-h"}).action, Action::Help);
    EXPECT_EQ(parse({"run", "--help"}).action, Action::Help);
    EXPECT_EQ(parse({"--version"}).action, Action::Version);
    // After --, it is the command's own.
    const CommandLine run = parse({"run", "--", "ls", "--help"});
    EXPECT_EQ(run.action, Action::Run);
    EXPECT_EQ(run.command, (std::vector<std::string>{"ls", "--help"}));
}

TEST(CommandLines, TheCommandsAndTheirOptions) {
    const CommandLine on = parse({"on", "--for", "1h30m"});
    EXPECT_EQ(on.action, Action::On);
    // Chrono compares across units, so 90min matches a limit held in seconds.
    EXPECT_EQ(on.limit, 90min);
    EXPECT_EQ(parse({"on", "--for=2h"}).limit, 2h);
    // A zero limit means that --for was absent, because --for 0m is refused as out of range.
    EXPECT_EQ(parse({"on"}).limit, 0s);
    EXPECT_EQ(parse({"off"}).action, Action::Off);
    EXPECT_TRUE(parse({"status", "--json"}).json);
    EXPECT_FALSE(parse({"status"}).json);

    // The first -- ends the options and is dropped. The second belongs to the command and must
    // stay, or rsync would get different arguments.
    const CommandLine run = parse({"run", "--for", "90m", "--", "rsync", "-a", "--", "x"});
    EXPECT_EQ(run.action, Action::Run);
    EXPECT_EQ(run.limit, 90min);
    EXPECT_EQ(run.command, (std::vector<std::string>{"rsync", "-a", "--", "x"}));
}

struct MistakeCase {
    std::vector<std::string> args;
    const char* line;
};

class Mistakes : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(Mistakes, AreRefusedWithOneLineNamingTheBadValue) {
    const CommandLine line = CommandLine::parse(GetParam().args);
    EXPECT_EQ(line.action, Action::Mistake);
    EXPECT_EQ(line.mistake, GetParam().line);
    // The comparison above would accept a line break typed into the table itself, so this checks
    // the one-line rule separately.
    EXPECT_EQ(line.mistake.find('\n'), std::string::npos);
}

// Wording depends on what went wrong: 1x and 30m1h are unknown durations, while 0m, 8785h and the
// twenty nines are well formed but out of range. An overflowing number must therefore still be
// recognised as a number. Both --for 1x and --for=30m1h must quote only the value, without the
// option.
INSTANTIATE_TEST_SUITE_P(
    Lines, Mistakes,
    ::testing::Values(
        MistakeCase{{"--frobnicate"},
                    "roduvera: unknown option --frobnicate (see roduvera --help)"},
        MistakeCase{{"-platform", "offscreen"},
                    "roduvera: unknown option -platform (see roduvera --help)"},
        MistakeCase{{"sideways"}, "roduvera: unknown command sideways (see roduvera --help)"},
        MistakeCase{{"on", "--for", "1x"},
                    "roduvera: unknown duration 1x; use 1s to 8784h (366 days), such as 90m, 2h "
                    "or 1h30m (see roduvera --help)"},
        MistakeCase{{"run", "--for=30m1h", "--", "true"},
                    "roduvera: unknown duration 30m1h; use 1s to 8784h (366 days), such as 90m, "
                    "2h or 1h30m (see roduvera --help)"},
        MistakeCase{{"on", "--for", "8785h"},
                    "roduvera: duration 8785h is out of range; use 1s to 8784h (366 days), such "
                    "as 90m, 2h or 1h30m (see roduvera --help)"},
        MistakeCase{{"on", "--for", "0m"},
                    "roduvera: duration 0m is out of range; use 1s to 8784h (366 days), such as "
                    "90m, 2h or 1h30m (see roduvera --help)"},
        MistakeCase{{"run", "--for", "99999999999999999999s", "--", "true"},
                    "roduvera: duration 99999999999999999999s is out of range; use 1s to 8784h "
                    "(366 days), such as 90m, 2h or 1h30m (see roduvera --help)"},
        MistakeCase{{"on", "--for"},
                    "roduvera: --for needs a duration; use 1s to 8784h (366 days), such as 90m, "
                    "2h or 1h30m (see roduvera --help)"},
        MistakeCase{{"off", "--for", "2h"},
                    "roduvera: unknown option --for for off (see roduvera --help)"},
        MistakeCase{{"status", "now"},
                    "roduvera: unexpected argument now for status (see roduvera --help)"},
        MistakeCase{{"run"}, "roduvera: run needs a command after -- (see roduvera --help)"},
        MistakeCase{{"run", "--"}, "roduvera: run needs a command after -- (see roduvera --help)"},
        MistakeCase{{"run", "make"},
                    "roduvera: put -- before the command to run: roduvera run -- make (see "
                    "roduvera --help)"}),
    [](const auto& info) {
        // Joins the arguments with single spaces for the case name, so on, --for, 1x becomes "on
        // --for 1x". The index goes along because run and run -- differ only in punctuation.
        std::string words;
        for (const std::string& arg : info.param.args) {
            words += (words.empty() ? "" : " ") + arg;
        }
        return testing::caseName(info.index, words);
    });

TEST(CommandLines, HelpNamesEveryCommand) {
    const std::string help = commandLineHelp();
    // Each piece must appear exactly as written, spaces and brackets included.
    for (const char* word :
         {"on [--for DURATION]", "off", "status [--json]", "run [--for DURATION] -- CMD", "125",
          "126", "127", "--version", "from 1s to 8784h (366 days)", "0 for no limit"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace roduvera

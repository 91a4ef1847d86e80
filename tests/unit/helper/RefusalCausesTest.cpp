// The words the helper uses for why it refused a caller or could not prohibit sleep: the
// executable check, polkit's answer with the caller's session, and logind's errors.
#include <gtest/gtest.h>

#include <string>

#include "CallerSession.h"
#include "LogindSleepCommands.h"
#include "PeerIdentity.h"
#include "PolkitAuthority.h"

namespace roduvera::helper {
namespace {

using trust::ExecutableVerdict;

// One row of the table: the verdict of the check, the uid the executable should belong to, and the
// words expected. An empty cause means the caller is accepted, so nothing is to be said.
struct ExecutableCase {
    ExecutableVerdict verdict;
    // Changes the words of the notOwned rows alone: 0 is written as "root", while 1000 is written
    // as "uid 1000".
    uid_t owner;
    std::optional<std::string> cause;
};

TEST(RefusalCauseTest, NamesTheProcessAndTheExecutableCheckThatFailed) {
    // Shared start of the six rows that name the path. The processGone and unreadable rows spell
    // out their own words, because the path is left out of those.
    const std::string exe = "process 4242: its executable /usr/bin/roduvera";
    const ExecutableCase cases[] = {
        {ExecutableVerdict::trusted, 0, std::nullopt},
        {ExecutableVerdict::processGone, 0, "process 4242 is gone"},
        {ExecutableVerdict::unreadable, 0, "process 4242: its executable could not be read"},
        {ExecutableVerdict::notListed, 0, exe + " is not a trusted path"},
        {ExecutableVerdict::replaced, 0, exe + " was replaced or removed since it started"},
        {ExecutableVerdict::notRegularFile, 0, exe + " is not a regular file"},
        {ExecutableVerdict::notOwned, 0, exe + " is not owned by root"},
        {ExecutableVerdict::notOwned, 1000, exe + " is not owned by uid 1000"},
        {ExecutableVerdict::writable, 0, exe + " is writable by group or others"},
    };
    for (const auto& c : cases) {
        // Each row passes the same path, even where the expected words leave it out, so the
        // verdict alone decides whether the path appears.
        EXPECT_EQ(PeerIdentity::cause(4242, {c.verdict, "/usr/bin/roduvera"}, c.owner), c.cause)
            << static_cast<int>(c.verdict);
    }
}

// The caller chose its executable's path: nothing in it can start a log line of its own.
TEST(RefusalCauseTest, WritesControlCharactersOfTheCallersPathAsCodes) {
    // The path carries a newline followed by text that looks like a line of the helper's log, then
    // a backslash and a tab.
    const trust::ExecutableCheck check{ExecutableVerdict::notListed,
                                       "/tmp/x\n[roduvera-helper] disablesleep -> 0\\\t"};
    // The newline becomes \x0a, the backslash \x5c and the tab \x09, while spaces and brackets
    // stay as they are. Coding the backslash too keeps a path that spells out "\x0a" distinct from
    // one with a real newline.
    EXPECT_EQ(PeerIdentity::cause(7, check, 0),
              "process 7: its executable /tmp/x\\x0a[roduvera-helper] disablesleep -> "
              "0\\x5c\\x09 is not a trusted path");
}

TEST(RefusalCauseTest, DescribesTheCallersSessionAsLogindKnowsIt) {
    using Facts = CallerSession::Facts;
    // The state "closing" is named as it is, while "online" reads as inactive. An empty seat
    // becomes "without a seat". With no session id the answer is "no login session", unless the
    // last string carries an error: then the session is unknown and the error is quoted.
    const struct {
        Facts facts;
        const char* words;
    } cases[] = {
        {Facts{"3", true, "active", false, "seat0", ""}, "session 3 active on seat0"},
        {Facts{"3", false, "online", false, "seat0", ""}, "session 3 inactive on seat0"},
        {Facts{"3", false, "closing", false, "seat0", ""}, "session 3 closing on seat0"},
        {Facts{"7", true, "active", true, "", ""}, "session 7 active, remote, without a seat"},
        {Facts{"c2", false, "online", false, "", ""}, "session c2 inactive, without a seat"},
        {Facts{}, "no login session"},
        {Facts{"", false, "", false, "",
               "logind could not be asked: "
               "org.freedesktop.DBus.Error.ServiceUnknown"},
         "session unknown (logind could not be asked: "
         "org.freedesktop.DBus.Error.ServiceUnknown)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CallerSession::describe(c.facts), c.words);
    }
}

// The flag adds "without authentication"; the session's words follow the colon unchanged in both
// forms.
TEST(RefusalCauseTest, SaysWhatPolkitAnswered) {
    EXPECT_EQ(PolkitAuthority::notAuthorized(false, "session 3 inactive on seat0"),
              "not authorized: session 3 inactive on seat0");
    EXPECT_EQ(PolkitAuthority::notAuthorized(true, "no login session"),
              "not authorized without authentication: no login session");
}

// Whatever error logind itself sends is its refusal; the bus's and sd-bus's own errors mean it
// could not be asked.
TEST(RefusalCauseTest, TellsLogindRefusingFromLogindUnreachable) {
    // Status 1 stands for a refusal and -1 for logind not being asked. The origin outweighs the
    // name: LimitsExceeded has the bus's prefix, yet coming from logind it gives 1. An empty
    // message drops the parentheses from the line.
    const struct {
        const char* name;
        const char* message;
        bool fromLogind;
        int32_t status;
        const char* line;
    } cases[] = {
        {"org.freedesktop.login1.Refused", "not now", true, 1,
         "[roduvera-helper] logind refused the sleep inhibitor: org.freedesktop.login1.Refused "
         "(not now)"},
        {"org.freedesktop.DBus.Error.LimitsExceeded", "too many", true, 1,
         "[roduvera-helper] logind refused the sleep inhibitor: "
         "org.freedesktop.DBus.Error.LimitsExceeded (too many)"},
        {"org.freedesktop.DBus.Error.AccessDenied", "", true, 1,
         "[roduvera-helper] logind refused the sleep inhibitor: "
         "org.freedesktop.DBus.Error.AccessDenied"},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "no logind", false, -1,
         "[roduvera-helper] logind could not be asked for the sleep inhibitor: "
         "org.freedesktop.DBus.Error.ServiceUnknown (no logind)"},
        {"org.freedesktop.DBus.Error.NoReply", "timed out", false, -1,
         "[roduvera-helper] logind could not be asked for the sleep inhibitor: "
         "org.freedesktop.DBus.Error.NoReply (timed out)"},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", "exited", false, -1,
         "[roduvera-helper] logind could not be asked for the sleep inhibitor: "
         "org.freedesktop.DBus.Error.Spawn.ChildExited (exited)"},
        // The bus daemon refusing the call is a refusal too, not logind gone.
        {"org.freedesktop.DBus.Error.AccessDenied", "policy", false, 1,
         "[roduvera-helper] logind refused the sleep inhibitor: "
         "org.freedesktop.DBus.Error.AccessDenied (policy)"},
    };
    for (const auto& c : cases) {
        // The status and the line come from one call, so each row checks that the two tell the
        // same story.
        const auto failure = LogindSleepCommands::inhibitFailure(c.name, c.message, c.fromLogind);
        EXPECT_EQ(failure.status, c.status) << c.name;
        EXPECT_EQ(failure.line, c.line);
    }
}

}  // namespace
}  // namespace roduvera::helper

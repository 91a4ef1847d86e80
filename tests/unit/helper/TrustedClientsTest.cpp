// The record of trusted processes a restarted helper reads: a process is known by its pid and
// when it started, ended processes leave the record, and a process found in it is trusted though
// an upgrade replaced its executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "PeerIdentity.h"
#include "RecordingLog.h"
#include "TempTree.h"
#include "TrustedClients.h"

namespace roduvera::helper {
namespace {

using roduvera::testing::RecordingLog;
using roduvera::testing::TempTree;

// A /proc/PID/stat line with the start time (field 22) given; the name may hold spaces and
// parentheses, as a process's own name can.
std::string statLine(uint32_t pid, const std::string& name, uint64_t started) {
    return std::to_string(pid) + " (" + name +
           ") S 1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(started) +
           " 12345 678 18446744073709551615\n";
}

class TrustedClientsTest : public ::testing::Test {
  protected:
    void run(uint32_t pid, uint64_t started, const std::string& name = "roduvera") {
        proc.write(std::to_string(pid) + "/stat", statLine(pid, name, started));
    }
    void end(uint32_t pid) { proc.remove(std::to_string(pid)); }
    std::string record() const {
        std::ifstream in(run_.root() / "roduvera-helper" / "clients");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempTree proc;
    TempTree run_;
    TrustedClients clients{run_.root() / "roduvera-helper" / "clients", proc.root()};
};

TEST_F(TrustedClientsTest, ReadsTheStartTimeWhateverTheProcessIsNamed) {
    run(41, 9000, "a) b (c");
    EXPECT_EQ(clients.startTime(41), 9000u);
    EXPECT_EQ(clients.startTime(42), std::nullopt) << "no such process";
    proc.write("43/stat", "43 (roduvera) S 1 2\n");
    EXPECT_EQ(clients.startTime(43), std::nullopt) << "a line cut short";
}

TEST_F(TrustedClientsTest, KnowsAProcessByItsPidAndItsStartTime) {
    run(41, 9000);
    EXPECT_FALSE(clients.remembers(41));
    ASSERT_TRUE(clients.remember(41));
    EXPECT_TRUE(clients.remembers(41));

    // The pid taken again by a process started later is another process.
    run(41, 9500);
    EXPECT_FALSE(clients.remembers(41));
    end(41);
    EXPECT_FALSE(clients.remembers(41));
}

TEST_F(TrustedClientsTest, LeavesOutEndedProcessesAndKeepsTheLivingOnes) {
    run(41, 9000);
    run(42, 9100);
    run(43, 9200);
    ASSERT_TRUE(clients.remember(41));
    ASSERT_TRUE(clients.remember(42));
    end(41);
    run(42, 9900);  // 42 ended, and its pid went to a new process
    ASSERT_TRUE(clients.remember(43));
    EXPECT_EQ(record(), "43 9200\n");

    ASSERT_TRUE(clients.remember(43));
    EXPECT_EQ(record(), "43 9200\n") << "a process is recorded once";
}

TEST_F(TrustedClientsTest, ARecordThatCannotBeWrittenOrReadTrustsNobody) {
    run(41, 9000);
    TrustedClients nowhere{proc.root() / "41" / "stat" / "clients", proc.root()};
    EXPECT_FALSE(nowhere.remember(41)) << "its folder is a file";
    EXPECT_FALSE(nowhere.remembers(41));

    // Not a record this program wrote: far larger than its entries can make.
    run_.write("roduvera-helper/clients", "41 9000\n" + std::string(70 * 1024, '#'));
    EXPECT_FALSE(clients.remembers(41));
}

// What the helper makes of a caller's executable check with the record beside it.
TEST_F(TrustedClientsTest, AProcessTrustedBeforeIsTrustedStillOnceAnUpgradeReplacedItsFile) {
    RecordingLog log;
    PeerIdentity identity(nullptr, clients, log);
    const trust::ExecutableCheck replaced{trust::ExecutableVerdict::replaced, "/usr/bin/roduvera"};
    const trust::ExecutableCheck installed{trust::ExecutableVerdict::trusted, "/usr/bin/roduvera"};
    run(41, 9000);

    EXPECT_EQ(identity.judge(41, replaced, 0),
              "process 41: its executable /usr/bin/roduvera was replaced or removed since it "
              "started")
        << "never found running the installed program";
    EXPECT_EQ(identity.judge(41, installed, 0), std::nullopt);
    EXPECT_EQ(identity.judge(41, replaced, 0), std::nullopt) << "a helper started after it";
    const std::string line =
        "[roduvera-helper] process 41: its executable /usr/bin/roduvera was replaced since it "
        "started (an upgrade); trusted, as the helper before this one found it";
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_EQ(log.priorityOf(line), Log::Priority::notice);

    // Anything else the check found still refuses it.
    const trust::ExecutableCheck writable{trust::ExecutableVerdict::writable, "/usr/bin/roduvera"};
    EXPECT_NE(identity.judge(41, writable, 0), std::nullopt);
    // And a new process on the same pid is not the one that was trusted.
    run(41, 9500);
    EXPECT_NE(identity.judge(41, replaced, 0), std::nullopt);
}

}  // namespace
}  // namespace roduvera::helper

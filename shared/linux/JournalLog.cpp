/*
 * Sends each line to the journal and, if stderr was not the journal at construction, to stderr as
 * well.
 */
#include "JournalLog.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace roduvera {
namespace {

// JOURNAL_STREAM is "device:inode" of the journal stream systemd connected stderr to.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    // For "8:1234" this gives device 8 and inode 1234; anything without both numbers counts as not
    // the journal.
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) {
        return false;
    }
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    // The variable is inherited by child processes even when their stderr is redirected, so its
    // presence alone proves nothing; the numbers must match the open descriptor.
    return st.st_dev == dev && st.st_ino == ino;
}

int syslogPriority(Log::Priority priority) {
    switch (priority) {
        case Log::Priority::error:
            return LOG_ERR;
        case Log::Priority::warning:
            return LOG_WARNING;
        case Log::Priority::notice:
            return LOG_NOTICE;
        case Log::Priority::info:
            break;
    }
    return LOG_INFO;
}

}  // namespace

JournalLog::JournalLog() : echoToStderr_(!stderrIsJournal()) {}

void JournalLog::line(const std::string& text, Priority priority) {
    // The text is passed as an argument, so a percent sign in it is printed literally.
    sd_journal_print(syslogPriority(priority), "%s", text.c_str());
    if (echoToStderr_) {
        std::string out = text;
        out += '\n';
        // One write per line keeps lines of concurrent writers whole.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
    }
}

}  // namespace roduvera

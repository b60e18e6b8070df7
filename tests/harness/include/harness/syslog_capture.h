// Capture of the process's syslog() calls: syslog, vsyslog and their
// _FORTIFY_SOURCE forms are interposed in the test program, so the library's
// diagnostics land here instead of the host's log. The program's own
// definitions are bound before those of libkovaroot.so, which is preloaded.
// Set KOVALOG_HARNESS_SYSLOG=1 to also pass them on to the next definition:
// libkovaroot's, which keeps them in the test's root (ROOT/dev/log, else
// ROOT/diagnostics.log).
#ifndef HARNESS_SYSLOG_CAPTURE_H
#define HARNESS_SYSLOG_CAPTURE_H

#include "harness/faults.h"

#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct SyslogRecord {
    int priority;      // as passed: facility | level
    int level;         // LOG_ERR, LOG_INFO, ...
    std::string text;  // fully formatted, %m expanded with the caller's errno
    Caller caller;     // the object that called syslog
};

std::vector<SyslogRecord> syslogRecords();
void clearSyslog();

// Records at level (-1: any level) whose text contains substring.
int countMessages(int level, std::string_view substring = {});
bool hasMessage(int level, std::string_view substring);
// All records, one a line ("<level> text"), for failure messages.
std::string syslogDump();

}  // namespace harness

#endif

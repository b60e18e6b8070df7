// The relay's rsyslogd children (harness::RsyslogProcess, each running the
// shipped files with their machine paths rewritten) and what the test needs
// around them: a loopback port for the collector and the text rewriting.
#ifndef KOVALOG_TESTS_RELAY_RSYSLOG_PROCESS_H
#define KOVALOG_TESTS_RELAY_RSYSLOG_PROCESS_H

#include "harness/rsyslog_process.h"

#include <string>
#include <sys/types.h>

namespace relay {

using harness::connectsUnix;
using harness::readFile;
using harness::RsyslogProcess;

// A port on 127.0.0.1 that nobody listens on just now (bound with port 0).
int freeLoopbackPort();
bool connectsLoopback(int port);
// Whether process pid holds the socket that listens on 127.0.0.1:port: a
// port found free may be taken by another process before the daemon binds
// it, and that one answers a connect as well.
bool listensOnLoopback(pid_t pid, int port);
// Replaces each occurrence of from; false when there was none.
bool replaceAll(std::string &text, const std::string &from, const std::string &to);

}  // namespace relay

#endif

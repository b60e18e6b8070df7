// A private rsyslogd as the library's syslog peer: it listens on the test
// root's syslog socket, parses each message (RFC 5424 structured data
// through mmpstrucdata) and writes the parsed fields one message per line,
// as a flat JSON object, into a file that the test reads back.
#ifndef KOVALOG_TESTS_INTEGRATION_RSYSLOG_DAEMON_H
#define KOVALOG_TESTS_INTEGRATION_RSYSLOG_DAEMON_H

#include "harness/root.h"
#include "harness/rsyslog_process.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace integration {

using namespace std::chrono_literals;

// One message as rsyslog parsed it. Fields (empty when rsyslog had none):
// time (timereported, RFC 3339), hostname, app (APP-NAME), tag (syslogtag),
// procid, msg, sd (the structured-data text), the element's parameters
// kovatype ip luser event isdir fsize fname (unescaped by mmpstrucdata),
// and rawmsg (the message as received).
struct RsyslogMessage {
    bool ok = false;   // the line was a well-formed object
    std::string line;  // the output line as written
    std::map<std::string, std::string> fields;

    std::string field(const std::string &name) const;
};

class RsyslogDaemon {
public:
    static constexpr const char *kBinary = harness::RsyslogProcess::kBinary;
    static bool available() { return harness::RsyslogProcess::available(); }

    // Writes the configuration under ROOT/rsyslog; the input is the root's
    // syslog socket. Nothing runs until start().
    explicit RsyslogDaemon(const harness::TestRoot &root);
    ~RsyslogDaemon();  // stops a running daemon
    RsyslogDaemon(const RsyslogDaemon &) = delete;
    RsyslogDaemon &operator=(const RsyslogDaemon &) = delete;

    // Starts rsyslogd and waits until a connect to the socket succeeds.
    // False when it did not get there within timeout (see diagnostics()).
    bool start(std::chrono::milliseconds timeout = 10s);
    // SIGTERM and wait for the exit: every message it accepted is written.
    void stop();
    // A daemon restart: stop, then start anew (the output file is kept and
    // appended to; the socket file is replaced).
    bool restart(std::chrono::milliseconds timeout = 10s);
    bool running() const { return process_.running(); }

    // The complete lines of the output file, once it holds at least count
    // of them or when timeout passed (then whatever is there).
    std::vector<RsyslogMessage> lines(std::chrono::milliseconds timeout, size_t count) const;

    // The configuration, rsyslogd's own output and the output file, for a
    // failure message.
    std::string diagnostics() const;

private:
    std::string socketPath_;
    std::string directory_;
    std::string outputPath_;
    harness::RsyslogProcess process_;  // after the paths its configuration names
};

// Flat JSON object of string values, as the template writes it; false for
// anything else.
bool parseFlatJsonObject(std::string_view text, std::map<std::string, std::string> &out);

}  // namespace integration

#endif

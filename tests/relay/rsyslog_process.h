// An rsyslogd child running a given configuration file, unprivileged, in a
// directory of its own: started, found ready by a successful connect, and
// stopped. The configuration is the caller's (here: the shipped files with
// their machine paths rewritten).
#ifndef KOVALOG_TESTS_RELAY_RSYSLOG_PROCESS_H
#define KOVALOG_TESTS_RELAY_RSYSLOG_PROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace relay {

using namespace std::chrono_literals;

class RsyslogProcess {
public:
    static constexpr const char kBinary[] = "/usr/sbin/rsyslogd";
    static bool available();

    // Writes configText to DIRECTORY/rsyslog.conf; nothing runs yet.
    RsyslogProcess(std::string directory, const std::string &configText);
    ~RsyslogProcess(); // stops a running daemon
    RsyslogProcess(const RsyslogProcess &) = delete;
    RsyslogProcess &operator=(const RsyslogProcess &) = delete;

    // Starts rsyslogd and waits until ready() holds; false when it exited or
    // did not get there within timeout (see diagnostics()).
    bool start(const std::function<bool()> &ready, std::chrono::milliseconds timeout = 10s);
    // SIGTERM and wait: everything it accepted has gone to its outputs.
    void stop();

    std::string diagnostics() const;

private:
    std::string directory_;
    std::string configPath_;
    std::string logPath_;
    std::string pidPath_;
    pid_t pid_ = -1;
    int exitStatus_ = 0;
};

// A port on 127.0.0.1 that nobody listens on just now (bound with port 0).
int freeLoopbackPort();
bool connectsUnix(const std::string &path);
bool connectsLoopback(int port);
std::string readFile(const std::string &path);
// Replaces each occurrence of from; false when there was none.
bool replaceAll(std::string &text, const std::string &from, const std::string &to);

} // namespace relay

#endif

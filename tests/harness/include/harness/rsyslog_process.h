// An rsyslogd child running a given configuration file, unprivileged, in a
// directory of its own: started without the path redirector, found ready by
// the caller's probe (usually a successful connect), and stopped with
// SIGTERM. What the configuration says is the caller's.
#ifndef HARNESS_RSYSLOG_PROCESS_H
#define HARNESS_RSYSLOG_PROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace harness {

class RsyslogProcess {
public:
    static constexpr const char kBinary[] = "/usr/sbin/rsyslogd";
    static bool available();

    // Writes configText to DIRECTORY/rsyslog.conf (making DIRECTORY); nothing
    // runs yet. rsyslogd's own output goes to DIRECTORY/rsyslogd.log.
    RsyslogProcess(std::string directory, const std::string &configText);
    ~RsyslogProcess();  // stops a running daemon
    RsyslogProcess(const RsyslogProcess &) = delete;
    RsyslogProcess &operator=(const RsyslogProcess &) = delete;

    // Starts rsyslogd (if it is not running) and waits until ready() holds;
    // false when it exited or did not get there within timeout (it is then
    // stopped; see diagnostics()).
    bool start(const std::function<bool()> &ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM and wait for the exit (SIGKILL after 10 s): everything it
    // accepted has gone to its outputs.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    const std::string &configPath() const { return configPath_; }
    // Whether it runs (or how it last exited), the configuration and
    // rsyslogd's own output, for a failure message.
    std::string diagnostics() const;

private:
    std::string directory_;
    std::string configPath_;
    std::string logPath_;
    std::string pidPath_;
    pid_t pid_ = -1;
    int exitStatus_ = 0;
};

// Whether a stream connect to the Unix socket at path succeeds (made with the
// real libc calls, so neither counted nor failed).
bool connectsUnix(const std::string &path);
// The whole file, or "" when it cannot be opened.
std::string readFile(const std::string &path);

}  // namespace harness

#endif

/*
 * Runs rsyslogd as a child process out of one directory: the constructor writes the configuration
 * there, start() spawns the daemon and polls until the caller's ready check passes, and stop()
 * ends and reaps it. pid_ ties these steps together: it is set after a successful spawn and goes
 * back to -1 once the child has been waited for, while the wait status is kept in exitStatus_ for
 * diagnostics(). Two free functions add a connect probe for a Unix socket, which can serve as a
 * ready check, and a whole-file read.
 */
#include "harness/rsyslog_process.h"

#include "harness/sys.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace harness {

bool RsyslogProcess::available() { return ::access(kBinary, X_OK) == 0; }

RsyslogProcess::RsyslogProcess(std::string directory, const std::string &configText)
    : directory_(std::move(directory)),
      configPath_(directory_ + "/rsyslog.conf"),
      logPath_(directory_ + "/rsyslogd.log"),
      pidPath_(directory_ + "/rsyslogd.pid") {
    ::mkdir(directory_.c_str(), 0755);
    // O_TRUNC replaces a longer configuration left in the same directory whole, with no old tail
    // after the new text.
    int fd = ::open(configPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        sys::writeAll(fd, configText.data(), configText.size());
        sys::close(fd);
    }
}

RsyslogProcess::~RsyslogProcess() { stop(); }

bool RsyslogProcess::start(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    if (running())
        return true;

    // The test runs under the path redirector; rsyslogd must not (and on
    // i386 the preloaded module is of the wrong ELF class for it).
    std::vector<std::string> environment;
    // 11 is the length of "LD_PRELOAD=", so the '=' takes part in the match and a longer name such
    // as LD_PRELOAD_X is kept.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            environment.emplace_back(*e);
    std::vector<char *> envp;
    // envp points into the strings of environment, so it is filled after that vector has stopped
    // growing; a reallocation would leave the pointers dangling.
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // -n keeps rsyslogd in the foreground, so the pid from posix_spawn stays the daemon's own and
    // waitpid can see it end.
    std::vector<std::string> args = {kBinary, "-n", "-f", configPath_, "-i", pidPath_};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order they were added: descriptor 1 is already the log here, so
    // stderr joins it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    pid_ = pid;

    // Ready means listening: the socket file may be a stale one, and the
    // process may be alive without its input.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A daemon that exits early is reaped here, which ends the wait at once instead of using
        // up the timeout.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            return false;
        }
        if (ready())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    stop();
    return false;
}

void RsyslogProcess::stop() {
    using namespace std::chrono_literals;
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // waitpid gives 0 while the child lives. After 10 s SIGKILL follows, and the blocking wait
    // then reaps the child so that no zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    exitStatus_ = status;
    pid_ = -1;
}

std::string RsyslogProcess::diagnostics() const {
    std::string d = "rsyslogd in " + directory_ + (running() ? " running" : " not running");
    if (!running() && WIFEXITED(exitStatus_))
        d += " (last exit status " + std::to_string(WEXITSTATUS(exitStatus_)) + ")";
    d += "\n--- " + configPath_ + "\n" + readFile(configPath_);
    d += "--- " + logPath_ + "\n" + readFile(logPath_);
    return d;
}

bool connectsUnix(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with the 108-byte sun_path of Linux, 107 characters are
    // the longest path accepted.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = sys::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    sys::close(fd);
    return ok;
}

std::string readFile(const std::string &path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    // A read error ends the loop as end of file does, and the text read so far is returned.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    sys::close(fd);
    return text;
}

}  // namespace harness

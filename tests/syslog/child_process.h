// Runs a check in a forked child, so that a signal that would kill the
// process fails the test instead of the test program.
#ifndef KOVALOG_TESTS_SYSLOG_CHILD_PROCESS_H
#define KOVALOG_TESTS_SYSLOG_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace syslogtest {

// What the child found wrong, one line each; written to stderr, and the
// child exits 1 when there is any.
class ChildChecks {
public:
    void expect(bool ok, const std::string &what) {
        if (!ok)
            problems_.push_back(what);
    }
    int exitCode() const {
        for (const auto &p : problems_)
            std::fprintf(stderr, "child: %s\n", p.c_str());
        return problems_.empty() ? 0 : 1;
    }

private:
    std::vector<std::string> problems_;
};

// The child's wait status: body runs there and its result is the exit code.
inline int runInChild(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status;
}

inline std::string describeStatus(int status) {
    if (WIFEXITED(status))
        return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace syslogtest

#endif

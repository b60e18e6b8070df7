// Helpers of the reliability tests: a child process per scenario, counts
// from the environment, the descriptors on the library's side, where a
// thread waits, and the host's SIGPIPE actions.
#ifndef KOVALOG_TESTS_RELIABILITY_SUPPORT_H
#define KOVALOG_TESTS_RELIABILITY_SUPPORT_H

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace reliability {

// Problems found in a child, as text (empty: none).
class ChildReport {
public:
    void expect(bool ok, const std::string &what) {
        if (!ok)
            text_ += what + "\n";
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// A child process (a fresh copy of this one: the library's state as it is
// at the fork) that runs body once told to, and gives back its text, or why
// it died. Made while the process is single-threaded; the parent may start
// threads (peers) before run(): a child of a multi-threaded process may
// call only async-signal-safe functions, which body is not. atFork runs in
// the child at once (for what needs the child still alone, such as entering
// a user namespace); its text, when not empty, is the report and body does
// not run.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<std::string()> &body,
                          const std::function<std::string()> &atFork = {}) {
        if (::pipe(go_) != 0 || ::pipe(report_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        ::close(go_[1]);
        ::close(report_[0]);
        std::string text = atFork ? atFork() : std::string();
        char byte;
        if (::read(go_[0], &byte, 1) != 1)
            ::_exit(90);
        if (text.empty())
            text = body();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(report_[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    std::string run() {
        if (pid_ < 0)
            return "fork failed";
        ::close(go_[0]);
        ::close(report_[1]);
        const bool told = ::write(go_[1], "g", 1) == 1;
        ::close(go_[1]);
        std::string text = told ? "" : "could not start the child\n";
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(report_[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(report_[0]);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status))
            text += "child killed by signal " + std::to_string(WTERMSIG(status));
        else if (WEXITSTATUS(status) != 0)
            text += "child exited " + std::to_string(WEXITSTATUS(status));
        return text;
    }

private:
    int go_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Runs body in a child process at once and gives back its text. Only a
// single-threaded process may call it.
inline std::string inChild(const std::function<std::string()> &body) {
    ChildProcess child(body);
    return child.run();
}

inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call a thread of this process is blocked in, or -1 (running).
inline long blockedIn(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number))
        return -1;
    return number;
}

// Waits until the thread sits in the system call number (true), or 10 s.
// steady: still there a moment later (blocked, not passing through).
inline bool observedBlockedIn(const std::atomic<pid_t> &tid, long number, bool steady = false) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        const pid_t t = tid.load();
        if (t != 0 && blockedIn(t) == number) {
            if (!steady)
                return true;
            std::this_thread::sleep_for(50ms);
            if (blockedIn(t) == number)
                return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A host's SIGPIPE action, for tests run under each.
struct HostAction {
    const char *name;
    void (*handler)(int);
    int flags;
};
inline void PrintTo(const HostAction &a, std::ostream *out) { *out << a.name; }

// A host's own SIGPIPE handler, counting the signals that reach it: none
// of the library's own may.
inline volatile sig_atomic_t hostSigpipes = 0;
inline void hostHandler(int) { hostSigpipes = hostSigpipes + 1; }

// Makes action the process's SIGPIPE action, with SIGUSR2 in its mask (a
// mask of the host's own, to be found again afterwards).
inline bool installHostAction(const HostAction &action) {
    struct sigaction host {};
    host.sa_handler = action.handler;
    host.sa_flags = action.flags;
    sigemptyset(&host.sa_mask);
    sigaddset(&host.sa_mask, SIGUSR2);
    return ::sigaction(SIGPIPE, &host, nullptr) == 0;
}

// The kernel adds its restorer flag to the flags read back.
inline constexpr int kRestorerFlag = 0x04000000;

// A count from the environment (for longer runs by hand), else fallback.
inline long envCount(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

// A peer's bound socket or accepted connection, or a descriptor that a
// peer's thread closed since the listing.
inline bool peerSide(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return errno == EBADF;
    return address.sun_family == AF_UNIX && length > sizeof(sa_family_t) &&
           address.sun_path[0] != '\0';
}

// Open descriptors other than the peers' bound sockets (a receiver's socket,
// a listener's accepted connections carry the listener's path): what the
// test and the library hold. A peer closing its end of a connection late
// then does not count as a leak of the library's.
inline int clientDescriptorCount() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const int own = ::dirfd(dir);
    int count = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        if (peerSide(fd))
            continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

// The descriptors clientDescriptorCount counts, one "fd -> target" a line,
// for a failure message.
inline std::string clientDescriptorList() {
    std::string out;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return out;
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own)
            continue;
        if (peerSide(fd))
            continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        out += std::string(entry->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    ::closedir(dir);
    return out;
}

}  // namespace reliability

#endif

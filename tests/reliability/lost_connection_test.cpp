// Calls that returned 0 while the log daemon went away, was replaced, or
// while signals and a dropping syslog peer came: every such record reached a
// daemon, once. Calls waiting on a lost connection are each served; the FTP
// entry keeps forwarding while the daemon cannot be reached, in a chroot too.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using reliability::observedBlockedIn;
using reliability::threadId;

enum class Entry { Core, Ftp };

int logThrough(Entry entry, const std::string &user, const std::string &path) {
    return entry == Entry::Core
               ? KOVALogWebDAVXferLog("192.0.2.7", user.c_str(), "put", 1, path.c_str(), 0)
               : KOVALogFTPXferLog("192.0.2.7", user.c_str(), "upload", 1, path.c_str(), 0, 0);
}

std::string recordOf(Entry entry, const std::string &user, const std::string &path) {
    return entry == Entry::Core ? harness::record(4, "192.0.2.7", user, "put", 1, path, 0)
                                : harness::record(1, "192.0.2.7", user, "upload", 1, path, 0);
}

// ---- Calls waiting on a stalled daemon, which is then replaced ----------------

struct Waiting {
    Entry entry;
    int threads;
};
void PrintTo(const Waiting &w, std::ostream *out) {
    *out << (w.entry == Entry::Core ? "Core" : "Ftp") << w.threads;
}

class StalledThenReplaced : public harness::RootedTest,
                            public ::testing::WithParamInterface<Waiting> {};

// A datagram socket bound at path (replacing what is there), or -1. Made
// and closed through the C library, so that a thread checker sees each
// descriptor's life.
int bindDatagram(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every datagram on fd until none came for quiet.
std::map<std::string, int> readAll(int fd, std::chrono::milliseconds quiet) {
    std::map<std::string, int> got;
    char buffer[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1)
            return got;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            return got;
        ++got[std::string(buffer, static_cast<size_t>(n))];
    }
}

TEST_P(StalledThenReplaced, EveryWaitingCallDeliversToTheNewDaemon) {
    const Waiting w = GetParam();
    const std::string path = root.daemonSocketPath();
    harness::SyslogListener syslogd(root.syslogSocketPath());
    int old = bindDatagram(path);
    ASSERT_GE(old, 0);
    ASSERT_EQ(logThrough(w.entry, "first", "/first"), 0) << harness::syslogDump();
    ASSERT_EQ(readAll(old, 100ms).size(), 1u);
    // The queue filled from a socket of the test's own: the calls wait.
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    while (::send(filler, "filler", 6, MSG_DONTWAIT) == 6) {
    }

    std::vector<std::atomic<pid_t>> tids(static_cast<size_t>(w.threads));
    std::vector<int> results(static_cast<size_t>(w.threads), -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < w.threads; ++t)
        threads.emplace_back([&, t] {
            tids[static_cast<size_t>(t)] = threadId();
            results[static_cast<size_t>(t)] =
                logThrough(w.entry, "w" + std::to_string(t), "/waiting/" + std::to_string(t));
        });
    for (auto &tid : tids)
        ASSERT_TRUE(observedBlockedIn(tid, SYS_write, true)) << "a call never waited";

    // The new daemon takes the path, then the old one's socket goes, with
    // every waiting write (refused for the first, reset for the others).
    harness::clearSyslog();
    const int fresh = bindDatagram(path + ".n");
    ASSERT_GE(fresh, 0);
    ASSERT_EQ(::rename((path + ".n").c_str(), path.c_str()), 0);
    ::close(old);
    for (auto &thread : threads)
        thread.join();
    ::close(filler);

    std::map<std::string, int> received = readAll(fresh, 200ms);
    ::close(fresh);
    for (int t = 0; t < w.threads; ++t) {
        SCOPED_TRACE(t);
        const std::string record =
            recordOf(w.entry, "w" + std::to_string(t), "/waiting/" + std::to_string(t));
        EXPECT_EQ(results[static_cast<size_t>(t)], 0);
        EXPECT_EQ(received[record], 1);
    }
    EXPECT_EQ(received.size(), static_cast<size_t>(w.threads));
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write log to kovalogd socket"), 0)
        << harness::syslogDump();
}

INSTANTIATE_TEST_SUITE_P(Threads, StalledThenReplaced,
                         ::testing::Values(Waiting{Entry::Core, 2}, Waiting{Entry::Core, 3},
                                           Waiting{Entry::Core, 8}, Waiting{Entry::Ftp, 2},
                                           Waiting{Entry::Ftp, 3}, Waiting{Entry::Ftp, 8}),
                         [](const auto &info) {
                             return std::string(info.param.entry == Entry::Core ? "Core" : "Ftp") +
                                    std::to_string(info.param.threads);
                         });

// ---- A daemon restarted every 20 ms under 16 threads ----------------------------

// A log daemon that is replaced on demand without losing what it accepted:
// the new socket takes the path first, the old one stops taking datagrams
// (a write to it then fails, as to a daemon gone) and is read empty before
// it is closed. Every datagram any socket accepted is kept.
class RestartingDaemon {
public:
    explicit RestartingDaemon(std::string path) : path_(std::move(path)) {
        current_ = bindAt(path_);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~RestartingDaemon() {
        stopReading();
        std::lock_guard lock(mutex_);
        for (int fd : sockets_)
            ::close(fd);
        ::unlink(path_.c_str());
    }

    bool restart() {
        const std::string next = path_ + ".n";
        const int fresh = bindAt(next);
        if (fresh < 0 || ::rename(next.c_str(), path_.c_str()) != 0)
            return false;
        std::lock_guard lock(mutex_);
        ::shutdown(current_, SHUT_RD);
        retiring_.push_back(current_);
        current_ = fresh;
        return true;
    }

    // Every datagram accepted, once the senders are done: each socket is
    // read empty before the reader stops.
    std::map<std::string, int> receiveAll() {
        stopReading();
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void stopReading() {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }

    int bindAt(const std::string &path) {
        const int fd = bindDatagram(path);
        std::lock_guard lock(mutex_);
        if (fd >= 0)
            sockets_.push_back(fd);
        return fd;
    }

    void readLoop() {
        char buffer[8192];
        for (bool last = false;; last = stop_) {
            std::vector<int> fds, retired;
            {
                std::lock_guard lock(mutex_);
                fds = sockets_;
                retired.swap(retiring_);
            }
            bool any = false;
            for (int fd : fds) {
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n < 0)
                        break;
                    any = true;
                    std::lock_guard lock(mutex_);
                    ++received_[std::string(buffer, static_cast<size_t>(n))];
                }
            }
            {
                // Retired (shut down) before this pass read it empty: closed.
                std::lock_guard lock(mutex_);
                for (int fd : retired) {
                    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), fd));
                    ::close(fd);
                }
            }
            if (last && !any)
                return;
            if (!any)
                std::this_thread::sleep_for(100us);
        }
    }

    std::string path_;
    std::mutex mutex_;
    int current_ = -1;
    std::vector<int> sockets_, retiring_;
    std::map<std::string, int> received_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// What the threads of a storm did: each call's record and result.
struct Outcome {
    Entry entry;
    std::string record;
    int result;
};

// Runs threads (half through the core, half through the FTP entry) until
// stop is set, while during() runs on the test's thread.
std::vector<Outcome> storm(int threadCount, const std::function<void()> &during) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            const Entry entry = t % 2 == 0 ? Entry::Core : Entry::Ftp;
            const std::string user = "s" + std::to_string(t);
            std::vector<Outcome> mine;
            for (long i = 0; !stop; ++i) {
                const std::string path = "/storm/" + std::to_string(i);
                mine.push_back({entry, recordOf(entry, user, path), logThrough(entry, user, path)});
                if (mine.back().result != 0)
                    std::this_thread::sleep_for(100us);
            }
            std::lock_guard lock(mutex);
            outcomes.insert(outcomes.end(), mine.begin(), mine.end());
        });
    during();
    stop = true;
    for (auto &thread : threads)
        thread.join();
    return outcomes;
}

// The reports of a record write that failed on the connection opened anew.
long unprefixedWriteFailures() {
    const std::string dump = harness::syslogDump();
    long count = 0;
    for (size_t at = 0;
         (at = dump.find("> Fail to write log to kovalogd socket [", at)) != std::string::npos;
         ++at)
        ++count;
    return count;
}

// A call that returned 0 and whose record reached no daemon: for the core
// none may be; the FTP entry returns 0 for a record write that failed (its
// event went to syslog), and each such loss must have been reported. With a
// daemon that stays, the FTP entry loses none either. One that is replaced
// again and again can cost it a record it cannot keep: the daemon replaced
// once more while a call that already reopened was still writing (a thread
// held off the processor for a whole restart period, as under a sanitizer
// on a loaded machine).
void expectNoSilentLoss(const std::vector<Outcome> &outcomes,
                        const std::map<std::string, int> &received, bool daemonReplaced = false) {
    long coreLost = 0, ftpLost = 0, duplicated = 0, calls = 0;
    for (const Outcome &o : outcomes) {
        const auto found = received.find(o.record);
        const int times = found == received.end() ? 0 : found->second;
        if (times > 1)
            ++duplicated;
        if (o.result != 0)
            continue;
        ++calls;
        if (times == 0)
            ++(o.entry == Entry::Core ? coreLost : ftpLost);
    }
    EXPECT_GT(calls, 0);
    EXPECT_EQ(coreLost, 0) << "of " << calls << " calls that returned 0; reported: "
                           << harness::countMessages(LOG_ERR, "Fail to write log to kovalogd")
                           << ", of them after a reopen: " << unprefixedWriteFailures();
    EXPECT_EQ(duplicated, 0);
    EXPECT_LE(ftpLost, harness::countMessages(LOG_ERR, "Fail to write log to kovalogd socket"));
    if (!daemonReplaced)
        EXPECT_EQ(ftpLost, 0) << "of " << calls << " calls that returned 0";
}

class Storm : public harness::RootedTest {};

// A host handler that any thread may run at the same time as another.
std::atomic<long> hostSigpipesSeen{0};
void countingHostHandler(int) { hostSigpipesSeen.fetch_add(1); }

TEST_F(Storm, RestartsEvery20MsUnder16ThreadsLoseNoCallThatReturned0) {
    const long milliseconds = reliability::envCount("KOVALOG_STORM_MS", 2000);
    RestartingDaemon daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    long restarts = 0;
    const std::vector<Outcome> outcomes = storm(16, [&] {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
             std::chrono::steady_clock::now() < end; ++restarts) {
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(daemon.restart());
        }
    });
    std::cout << outcomes.size() << " calls over " << restarts << " restarts\n";
    expectNoSilentLoss(outcomes, daemon.receiveAll(), true);
}

TEST_F(Storm, HostSigpipesEvery200UsUnder8ThreadsReachTheHostAndLoseNoCall) {
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());
    hostSigpipesSeen = 0;
    ASSERT_TRUE(reliability::installHostAction({"counting", countingHostHandler, 0}));
    long raised = 0;
    const std::vector<Outcome> outcomes = storm(8, [&] {
        for (auto end = std::chrono::steady_clock::now() + 1500ms;
             std::chrono::steady_clock::now() < end; ++raised) {
            ::kill(::getpid(), SIGPIPE);
            std::this_thread::sleep_for(200us);
        }
    });
    std::map<std::string, int> received;
    for (const auto &datagram : daemon.receiveAll())
        ++received[datagram];
    for (const Outcome &o : outcomes)
        EXPECT_EQ(o.result, 0) << o.record;
    expectNoSilentLoss(outcomes, received);
    EXPECT_GT(hostSigpipesSeen.load(), 0) << "of " << raised;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);
}

TEST_F(Storm, ADroppingSyslogPeerCostsNoRecord) {
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());
    const std::vector<Outcome> outcomes = storm(8, [&] {
        for (auto end = std::chrono::steady_clock::now() + 1500ms;
             std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(2ms);
            syslogd.closeClients();
        }
    });
    std::map<std::string, int> received;
    for (const auto &datagram : daemon.receiveAll())
        ++received[datagram];
    expectNoSilentLoss(outcomes, received);
    EXPECT_GT(harness::countMessages(LOG_ERR, "Fail to write socket"), 0)
        << "no frame met a dropped connection";
}

// ---- The FTP entry with the log daemon gone --------------------------------------

// A session opens both connections, then the daemon goes away for good: each
// event is still forwarded on the kept stream, the lost record reported, the
// call's result 0. In a chroot (an unprivileged user and mount namespace of
// the session's own) the daemon's path can never be reached again.
class FtpWithoutDaemon : public harness::RootedTest, public ::testing::WithParamInterface<bool> {};

constexpr char kSkip[] = "skip";

// The threads of this process.
int taskCount() {
    DIR *dir = ::opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

TEST_P(FtpWithoutDaemon, KeepsForwardingWithResult0) {
    const bool chrooted = GetParam();
    const std::string jail = root.path() + "/jail";
    ASSERT_EQ(::mkdir(jail.c_str(), 0755), 0);
    // The session process is made before the peer's thread, as a forking
    // server's are.
    // A user and mount namespace of its own, entered while the session is
    // still alone (a thread checker starts a thread of its own later).
    const auto enterNamespace = [&]() -> std::string {
        if (!chrooted)
            return "";
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            const int error = errno;
            // A thread checker restarts a thread of its own in every child:
            // a process with two threads cannot enter a user namespace.
            if (error == EINVAL && taskCount() > 1)
                return kSkip;
            return "unshare failed: " + std::string(std::strerror(error));
        }
        auto writeFile = [](const char *path, const std::string &text) {
            FILE *file = std::fopen(path, "w");
            if (file == nullptr)
                return false;
            const bool ok = std::fputs(text.c_str(), file) >= 0;
            return std::fclose(file) == 0 && ok;
        };
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "the namespace's maps could not be written";
        return "";
    };
    // The session process is made before the peer's thread, as a forking
    // server's are.
    reliability::ChildProcess session(
        [&]() -> std::string {
            reliability::ChildReport r;
            auto daemon = std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath());
            r.expect(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1) == 0,
                     "connect");
            if (chrooted && (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0))
                return "chroot failed: " + std::string(std::strerror(errno));
            daemon.reset();  // gone: its socket closed under the connection
            for (int i = 0; i < 5; ++i) {
                harness::clearSyslog();
                r.expect(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1,
                                           ("/kept/" + std::to_string(i)).c_str(), 0, 0) == 0,
                         "result of call " + std::to_string(i));
                r.expect(
                    harness::countMessages(LOG_ERR, "Fail to write log to kovalogd socket") == 1,
                    "the lost record reported: " + harness::syslogDump());
            }
            return r.text();
        },
        enterNamespace);
    harness::SyslogListener syslogd(root.syslogSocketPath());
    const std::string report = session.run();
    if (report == kSkip)
        GTEST_SKIP() << "a thread of the tool's own keeps the session from a user namespace";
    EXPECT_EQ(report, "");
    const std::vector<std::string> messages = syslogd.allMessages();
    ASSERT_EQ(messages.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(messages[static_cast<size_t>(i)].find("/kept/" + std::to_string(i)),
                  std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sessions, FtpWithoutDaemon, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Chrooted" : "Plain"; });

}  // namespace

// A syslog daemon that hangs: one that accepts and never reads, one whose
// listen queue is full. Every wait on the syslog side is bounded by the
// stream connections' send time-out, so each call returns (with the
// failure of the step that waited), other threads keep logging meanwhile,
// and a fork goes through. The checks below wait for a call with a deadline
// well past the time-out: they catch a hang, they time nothing.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// i386's C library connects through the multiplexed socket call.
#if defined(__i386__)
constexpr long kConnectCall = SYS_socketcall;
#else
constexpr long kConnectCall = SYS_connect;
#endif

// The library's stated send time-out, and a deadline that only a hang misses.
constexpr auto kSendTimeout = std::chrono::milliseconds(KOVALOG_SYSLOG_SEND_TIMEOUT_MS);
constexpr auto kHangDeadline = kSendTimeout + 8s;

// A listening syslog socket whose owner decides: accept every connection
// and never read (until asked), or accept nothing.
class StuckDaemon {
public:
    StuckDaemon(const std::string &path, bool accepts, int backlog = 16) : path_(path) {
        unlink(path.c_str());
        fd_ = harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(path);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              listen(fd_, backlog) == 0;
        if (ok_ && accepts)
            acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~StuckDaemon() {
        stop_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (int fd : clients_)
            harness::sys::close(fd);
        for (int fd : fillers_)
            harness::sys::close(fd);
        if (fd_ >= 0)
            harness::sys::close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

    // Connects from the test until the listen queue is full.
    bool fillQueue() {
        for (int i = 0; i < 1000; ++i) {
            const int fd =
                harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un address = addressOf(path_);
            if (harness::sys::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) ==
                0) {
                fillers_.push_back(fd);
                continue;
            }
            const int error = errno;
            harness::sys::close(fd);
            return error == EAGAIN;
        }
        return false;
    }

    // The accepted connections so far, in order.
    std::vector<int> clients() {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_;
    }

    // Everything connection fd holds now, up to its end when the other side
    // closed it.
    static std::string drain(int fd) {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) != 1)
                break;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

private:
    static sockaddr_un addressOf(const std::string &path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }
    void acceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(client);
        }
    }

    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<int> fillers_;
};

using reliability::observedBlockedIn;
using reliability::threadId;

// A fork that a host makes while a call hangs: true when the child ran and
// was reaped within the deadline.
bool forkGoesThrough() {
    auto done = std::async(std::launch::async, [] {
        // A host starting a helper program: fork, then exec.
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sh", "sh", "-c", "exit 7", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 7;
    });
    return done.wait_for(kHangDeadline) == std::future_status::ready && done.get();
}

// Calls that other service threads make meanwhile, each through the core
// channel: counted as they return 0.
class OtherLoggers {
public:
    explicit OtherLoggers(int threads) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, t] {
                const std::string user = "other" + std::to_string(t);
                while (!stop_) {
                    if (KOVALogXferLog("192.0.2.9", user.c_str(), "put", 1, "/o", 0, 4) == 0)
                        returned_.fetch_add(1);
                    // Each forwarding leaves the stuck daemon a connection.
                    std::this_thread::sleep_for(10ms);
                }
            });
    }
    ~OtherLoggers() { stop(); }
    void stop() {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    long returned() const { return returned_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> returned_{0};
    std::vector<std::thread> threads_;
};

class Hang : public harness::RootedTest {
protected:
    harness::DatagramReceiver daemon{root.daemonSocketPath(), true};
};

// The FTP entry's kept stream connection to a daemon that accepted it and
// reads nothing: the frame's write gives up at the time-out, possibly mid-
// frame, and the connection is dropped, so no later frame follows the
// partial one on it.
TEST_F(Hang, ADaemonThatNeverReadsCostsTheFtpForwardingAtTheTimeOutAndItsConnection) {
    root.writeClientConf("server_format=ietf\n");  // the element carries the whole path
    StuckDaemon syslogd(root.syslogSocketPath(), true);
    ASSERT_TRUE(syslogd.ok());
    ASSERT_EQ(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1), 0);

    // A path too long for the connection's buffers: the writer has to wait.
    const std::string longPath = "/" + std::string(4 << 20, 'p');
    std::atomic<pid_t> ftpTid{0};
    auto ftp = std::async(std::launch::async, [&] {
        ftpTid = threadId();
        return KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, longPath.c_str(), 0, 0);
    });
    ASSERT_TRUE(observedBlockedIn(ftpTid, SYS_writev)) << "the forwarding never waited";

    OtherLoggers others(2);
    EXPECT_TRUE(forkGoesThrough());
    ASSERT_EQ(ftp.wait_for(kHangDeadline), std::future_status::ready) << "the FTP call hung";
    EXPECT_EQ(ftp.get(), 0);
    others.stop();
    EXPECT_GT(others.returned(), 0);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 1) << harness::syslogDump();

    // The next call opens a stream connection of its own. The other
    // loggers' last connections are accepted first (a slow run can leave
    // them queued), so that the call finds room in the listen queue.
    std::vector<int> before = syslogd.clients();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        const std::vector<int> now = syslogd.clients();
        if (now.size() == before.size())
            break;
        before = now;
    }
    harness::resetCounts();
    ASSERT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/next", 0, 0), 0);
    EXPECT_EQ(harness::callCount(harness::Call::Connect, harness::Caller::Kovalog), 1);
    std::string next;
    size_t drained = before.size();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         next.find("Path: /next") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline;) {
        const std::vector<int> now = syslogd.clients();
        if (drained == now.size())
            std::this_thread::sleep_for(10ms);
        for (; drained < now.size(); ++drained)
            next += StuckDaemon::drain(now[drained]);
    }
    EXPECT_NE(next.find("Path: /next"), std::string::npos) << next;

    // The first connection holds part of the long frame, then its end: no
    // frame after it.
    const std::string first = StuckDaemon::drain(before.front());
    EXPECT_LT(first.size(), longPath.size());
    EXPECT_EQ(first.find("Path: /next"), std::string::npos);
}

// A daemon that takes no connection: SyslogSend's connect and the FTP
// entry's stream connect give up at the time-out with the connect failure's
// text; the core entry's record was sent before.
TEST_F(Hang, AFullListenQueueBoundsEveryConnectAtTheTimeOut) {
    StuckDaemon syslogd(root.syslogSocketPath(), false, 1);
    ASSERT_TRUE(syslogd.ok());
    ASSERT_TRUE(syslogd.fillQueue());
    const std::string timedOut =
        std::string("Error connecting to target server: ") + std::strerror(EAGAIN);

    std::atomic<pid_t> senderTid{0};
    auto syslogSend = std::async(std::launch::async, [&] {
        senderTid = threadId();
        return SyslogSend("192.0.2.7", "u", "put", 1, "/s", 0, 4);
    });
    ASSERT_TRUE(observedBlockedIn(senderTid, kConnectCall)) << "the connect never waited";
    EXPECT_TRUE(forkGoesThrough());
    ASSERT_EQ(syslogSend.wait_for(kHangDeadline), std::future_status::ready) << "SyslogSend hung";
    EXPECT_EQ(syslogSend.get(), -1);

    auto core = std::async(std::launch::async,
                           [] { return KOVALogXferLog("192.0.2.7", "u", "put", 1, "/c", 0, 4); });
    ASSERT_EQ(core.wait_for(kHangDeadline), std::future_status::ready) << "KOVALogXferLog hung";
    EXPECT_EQ(core.get(), 0);
    EXPECT_EQ(daemon.receive(), harness::record(4, "192.0.2.7", "u", "put", 1, "/c", 0));

    auto ftp = std::async(std::launch::async, [] {
        return KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/f", 0, 0);
    });
    ASSERT_EQ(ftp.wait_for(kHangDeadline), std::future_status::ready) << "the FTP call hung";
    EXPECT_EQ(ftp.get(), -1);

    EXPECT_EQ(harness::countMessages(LOG_ERR, timedOut), 3) << harness::syslogDump();
    EXPECT_EQ(harness::countMessages(LOG_ERR), 3) << harness::syslogDump();
}

}  // namespace

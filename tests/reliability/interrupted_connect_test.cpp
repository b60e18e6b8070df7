// A host whose threads are hit by a signal every 100 µs (a timer's SIGALRM,
// handled without SA_RESTART) while they forward events to a syslog daemon
// whose listen queue is often full: a connect that waits for room there is
// interrupted, and must go on waiting within its bound instead of failing.
#include "harness/harness.h"
#include "harness/unix_socket.h"
#include "kovalog.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 4;
constexpr auto kStormTime = 1500ms;

std::atomic<long> alarms{0};
void countAlarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

void blockAlarm(int how) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(how, &alarm, nullptr);
}

// Frames of the form "LEN SP MSG" that a connection held, and bytes that
// were not one.
struct Frames {
    int whole = 0;
    int broken = 0;
};

void decode(const std::string &bytes, Frames &frames) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t space = bytes.find(' ', at);
        const long length = space == std::string::npos ? -1 : std::atol(bytes.c_str() + at);
        if (length <= 0 || space + 1 + static_cast<size_t>(length) > bytes.size()) {
            ++frames.broken;
            return;
        }
        ++frames.whole;
        at = space + 1 + static_cast<size_t>(length);
    }
}

// A syslog daemon with a listen queue of one, serving one connection at a
// time: with a few senders, most connects find the queue full and wait.
class NarrowDaemon {
public:
    explicit NarrowDaemon(const std::string &path) : path_(path) {
        fd_ = harness::listenUnixStream(path, 1);
        ok_ = fd_ >= 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~NarrowDaemon() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            harness::sys::close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // After the senders have returned: every connection read to its end.
    Frames frames() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return frames_;
    }

private:
    void serve() {
        blockAlarm(SIG_BLOCK);
        for (;;) {
            pollfd listening{fd_, POLLIN, 0};
            if (poll(&listening, 1, 20) != 1) {
                if (stop_)
                    return;
                continue;
            }
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string bytes;
            char buffer[4096];
            for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, static_cast<size_t>(n));
            harness::sys::close(client);
            decode(bytes, frames_);
        }
    }

    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    Frames frames_;  // the serving thread's until it is joined
};

class InterruptedConnect : public harness::RootedTest {};

TEST_F(InterruptedConnect, ASignalEvery100MicrosecondsCostsNoMessage) {
    NarrowDaemon syslogd(root.syslogSocketPath());
    ASSERT_TRUE(syslogd.ok());

    // Only the senders take the alarms: the daemon's thread and this one
    // block them.
    blockAlarm(SIG_BLOCK);
    struct sigaction action {};
    action.sa_handler = countAlarm;  // no SA_RESTART: waits end with EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    const itimerval every100us{{0, 100}, {0, 100}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every100us, nullptr), 0);

    std::atomic<long> sent{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + kStormTime;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            blockAlarm(SIG_UNBLOCK);
            const std::string user = "u" + std::to_string(t);
            while (std::chrono::steady_clock::now() < end) {
                if (SyslogSend("192.0.2.7", user.c_str(), "put", 1, "/alarm", 0, 4) == 0)
                    sent.fetch_add(1);
                else
                    failed.fetch_add(1);
            }
            blockAlarm(SIG_BLOCK);
        });
    for (auto &sender : senders)
        sender.join();
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // One still pending runs the counting handler here, not the default action.
    blockAlarm(SIG_UNBLOCK);
    sigaction(SIGALRM, &previous, nullptr);

    const Frames frames = syslogd.frames();
    EXPECT_GT(alarms.load(), 0);
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(frames.whole, sent.load());
    EXPECT_EQ(frames.broken, 0);
    EXPECT_EQ(harness::countMessages(LOG_ERR), 0) << harness::syslogDump();
}

}  // namespace

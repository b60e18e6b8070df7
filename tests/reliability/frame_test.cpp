// The FTP entry's frames on its stream connection: whole at the peer when
// forked sessions share the stream, whatever the path's length, and every
// call within its bound when many threads queue on a peer that reads slowly.
#include "harness/harness.h"
#include "harness/syslog_frame.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A PARAM-VALUE as the structured data writes it.
std::string escaped(const std::string &value) {
    std::string out;
    for (const char c : value) {
        if (c == '"' || c == '\\' || c == ']')
            out += '\\';
        out += c;
    }
    return out;
}

// A path of length bytes naming its session and event, with characters that
// the structured data doubles.
std::string pathOf(int session, int event, size_t length) {
    std::string path = "/s" + std::to_string(session) + "/e" + std::to_string(event) + "/";
    while (path.size() < length)
        path += "a\"b]c\\d/";
    path.resize(length);
    return path;
}

class ForkedSessions : public harness::RootedTest {};

// A server's process, made before the test's peers (and their threads), as a
// forking server's is single-threaded when it forks its sessions. Once run,
// it opens the connections ahead, as a host may before it forks, forks
// sessions that share them, each running session(index), then runs own (if
// any) itself; each gives its count of failures. run() gives what went
// wrong (empty: nothing).
class ForkedServer {
public:
    ForkedServer(int sessions, const std::function<int(int)> &session,
                 const std::function<int()> &own = {})
        : child_([=] { return serve(sessions, session, own); }) {}

    std::string run() { return child_.run(); }

private:
    static std::string serve(int sessions, const std::function<int(int)> &session,
                             const std::function<int()> &own) {
        if (KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1) != 0)
            return "the server could not open its connections\n";
        std::vector<pid_t> pids;
        for (int s = 0; s < sessions; ++s) {
            const pid_t pid = ::fork();
            if (pid == 0)
                ::_exit(session(s) == 0 ? 0 : 1);
            pids.push_back(pid);
        }
        int failed = own ? own() : 0;
        for (const pid_t pid : pids) {
            int status = 0;
            failed += pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                      WEXITSTATUS(status) != 0;
        }
        return failed == 0 ? "" : std::to_string(failed) + " sessions or calls failed\n";
    }

    reliability::ChildProcess child_;
};

// The element's fname values (as escaped) of the messages, counted; a
// message without a closed one counts under "".
std::map<std::string, int> fnamesOf(const std::vector<std::string> &messages) {
    std::map<std::string, int> seen;
    for (const auto &message : messages) {
        const size_t at = message.find(" fname=\"");
        size_t end = at == std::string::npos ? message.size() : at + 8;
        while (end < message.size() && message[end] != '"')
            end += message[end] == '\\' ? 2 : 1;
        ++seen[end < message.size() ? message.substr(at + 8, end - at - 8) : ""];
    }
    return seen;
}

// How often path's whole value came.
int timesWhole(const std::map<std::string, int> &fnames, const std::string &path) {
    const auto found = fnames.find(escaped(path));
    return found == fnames.end() ? 0 : found->second;
}

// Sessions forked after the connections were opened share the stream.
TEST_F(ForkedSessions, LongFramesFromEverySessionStayWholeAtThePeer) {
    constexpr int kSessions = 4, kEvents = 12;
    // PATH_MAX, and two lengths whose frames the kernel splits.
    const size_t lengths[] = {4095, 40000, 100000};
    root.writeClientConf("server_format=ietf\n");
    ForkedServer server(kSessions, [&](int s) {
        int failed = 0;
        for (int e = 0; e < kEvents; ++e) {
            const std::string path = pathOf(s, e, lengths[e % 3]);
            failed += KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, path.c_str(), 0, 0) != 0;
        }
        return failed;
    });
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());
    EXPECT_EQ(server.run(), "");

    const std::vector<std::string> messages = syslogd.allMessages(500ms);
    EXPECT_EQ(syslogd.framingErrors(), 0);
    EXPECT_EQ(messages.size(), static_cast<size_t>(kSessions * kEvents));
    const std::map<std::string, int> fnames = fnamesOf(messages);
    EXPECT_EQ(fnames.count(""), 0u);
    for (int s = 0; s < kSessions; ++s)
        for (int e = 0; e < kEvents; ++e) {
            SCOPED_TRACE(std::to_string(s) + "/" + std::to_string(e));
            EXPECT_EQ(timesWhole(fnames, pathOf(s, e, lengths[e % 3])), 1);
        }
    EXPECT_EQ(daemon.receiveAll().size(), static_cast<size_t>(kSessions * kEvents));
}

// threads threads, numbered from first, log events events each, cycling
// through lengths; the calls that did not return 0 and the frames that
// failed.
int logFromThreads(int first, int threads, int events, const std::vector<size_t> &lengths) {
    std::atomic<int> failed{0};
    std::vector<std::thread> all;
    for (int t = first; t < first + threads; ++t)
        all.emplace_back([&, t] {
            for (int e = 0; e < events; ++e) {
                const std::string path =
                    pathOf(t, e, lengths[static_cast<size_t>(e) % lengths.size()]);
                if (KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, path.c_str(), 0, 0) != 0)
                    failed.fetch_add(1);
            }
        });
    for (auto &thread : all)
        thread.join();
    return failed.load() + harness::countMessages(LOG_ERR, "Fail to write socket");
}

// Frames that leave in one piece (a short path, PATH_MAX) beside frames the
// kernel splits (over its 36 KiB buffer), from the threads of a server and
// of three sessions it forked, all at once on the stream the server opened.
TEST_F(ForkedSessions, ShortAndLongFramesOfThreadsAndSessionsArriveWholeOnOneStream) {
    constexpr int kSessions = 3, kThreads = 4, kEvents = 8;
    constexpr int kWriters = (kSessions + 1) * kThreads;
    const std::vector<size_t> lengths = {16, 4095, 40000, 100000};
    root.writeClientConf("server_format=ietf\n");
    ForkedServer server(
        kSessions,
        [&](int s) { return logFromThreads((s + 1) * kThreads, kThreads, kEvents, lengths); },
        [&] { return logFromThreads(0, kThreads, kEvents, lengths); });
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());
    EXPECT_EQ(server.run(), "");

    const std::vector<std::string> messages = syslogd.allMessages(500ms);
    EXPECT_EQ(syslogd.framingErrors(), 0);
    // No frame failed: the one stream served every writer.
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);
    EXPECT_EQ(messages.size(), static_cast<size_t>(kWriters * kEvents));
    const std::map<std::string, int> fnames = fnamesOf(messages);
    for (int w = 0; w < kWriters; ++w)
        for (int e = 0; e < kEvents; ++e) {
            SCOPED_TRACE(std::to_string(w) + "/" + std::to_string(e));
            EXPECT_EQ(timesWhole(fnames, pathOf(w, e, lengths[static_cast<size_t>(e) % 4])), 1);
        }
    EXPECT_EQ(daemon.receiveAll().size(), static_cast<size_t>(kWriters * kEvents));
}

// A syslog peer that takes connections at once but reads each only
// bytesPerTick every 100 ms, until told to read freely. It keeps what it
// read, to be taken apart into frames.
class TricklingPeer {
public:
    TricklingPeer(const std::string &path, size_t bytesPerTick) : bytesPerTick_(bytesPerTick) {
        listener_ = harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 64) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingPeer() {
        stop_ = true;
        thread_.join();
        for (const int fd : clients_)
            harness::sys::close(fd);
        harness::sys::close(listener_);
    }
    bool bound() const { return bound_; }

    void readFreely() { free_ = true; }

    // The frames read so far, of every connection in turn; a connection
    // that does not end on a frame's end, or whose bytes do not frame,
    // counts in brokenStreams.
    struct Frames {
        std::vector<std::string> messages;
        int brokenStreams = 0;
    };
    Frames frames() {
        Frames out;
        const std::lock_guard lock(mutex_);
        for (std::string pending : read_) {
            std::string message;
            while (!pending.empty() &&
                   harness::takeSyslogFrame(pending, message) == harness::FrameStatus::Done)
                out.messages.push_back(message);
            out.brokenStreams += !pending.empty();
        }
        return out;
    }

private:
    void run() {
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            for (;;) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 0) != 1)
                    break;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                clients_.push_back(fd);
                const std::lock_guard lock(mutex_);
                read_.emplace_back();
            }
            const bool free = free_;
            for (size_t i = 0; i < clients_.size(); ++i) {
                const ssize_t got = ::recv(clients_[i], buffer.data(),
                                           free ? buffer.size() : bytesPerTick_, MSG_DONTWAIT);
                if (got > 0) {
                    const std::lock_guard lock(mutex_);
                    read_[i].append(buffer.data(), static_cast<size_t>(got));
                }
            }
            std::this_thread::sleep_for(free ? 1ms : 100ms);
        }
    }

    size_t bytesPerTick_;
    int listener_ = -1;
    bool bound_ = false;
    std::vector<int> clients_;
    std::atomic<bool> free_{false};
    std::mutex mutex_;
    std::vector<std::string> read_;  // per connection, under mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether pid waits in a frame's write (the writer's writev blocked: a
// running process shows no system call there).
bool waitsInWritev(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return static_cast<bool>(file >> number) && number == SYS_writev;
}

// Polls for up to 10 s until pid waits in a frame's write.
bool untilWaitingInWritev(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms))
        if (waitsInWritev(pid))
            return true;
    return false;
}

// A session that logs path until it is killed, or until one of its frames
// failed: then it notes that and waits to be killed (an exit would run the
// process's end in a copy of a process with threads). Killed, if still
// there, when the test ends, or by the kernel when the test process dies.
class LoggingSession {
public:
    explicit LoggingSession(const std::string &path) {
        void *page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        failed_ = page == MAP_FAILED ? nullptr : new (page) std::atomic<int>(0);
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ != 0)
            return;
        // A test process that dies leaves no session logging or waiting.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test)
            ::_exit(1);
        while (harness::countMessages(LOG_ERR, "Fail to write socket") == 0)
            KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, path.c_str(), 0, 0);
        if (failed_ != nullptr)
            failed_->store(1);
        for (;;)
            ::pause();
    }
    ~LoggingSession() {
        kill();
        if (failed_ != nullptr)
            ::munmap(failed_, sizeof *failed_);
    }
    LoggingSession(const LoggingSession &) = delete;
    LoggingSession &operator=(const LoggingSession &) = delete;

    pid_t pid() const { return pid_; }
    // Kills it (once); false when a frame of it had failed first.
    bool kill() {
        if (pid_ > 0 && !killed_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            killed_ = true;
        }
        return failed_ != nullptr && failed_->load() == 0;
    }

private:
    std::atomic<int> *failed_ = nullptr;
    pid_t pid_ = -1;
    bool killed_ = false;
};

class TricklingSyslog : public harness::RootedTest {};

// threads threads make calls calls each, with paths of length bytes: the
// longest call (also printed) and the calls that did not return 0.
struct TimedCalls {
    std::chrono::steady_clock::duration longest{};
    int nonZero = 0;
};

TimedCalls timeCalls(int threads, int calls, size_t length) {
    std::vector<std::chrono::steady_clock::duration> longest(static_cast<size_t>(threads));
    std::atomic<int> nonZero{0};
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t)
        all.emplace_back([&, t] {
            for (int c = 0; c < calls; ++c) {
                const std::string path = pathOf(t, c, length);
                const auto start = std::chrono::steady_clock::now();
                if (KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, path.c_str(), 0, 0) != 0)
                    nonZero.fetch_add(1);
                longest[static_cast<size_t>(t)] = std::max(
                    longest[static_cast<size_t>(t)], std::chrono::steady_clock::now() - start);
            }
        });
    for (auto &thread : all)
        thread.join();
    const TimedCalls out{*std::max_element(longest.begin(), longest.end()), nonZero.load()};
    std::cout << "longest call: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(out.longest).count()
              << " ms\n";
    return out;
}

// 16 threads queue their frames on a peer reading 15 KB/s: none waits past
// the bound (the wait for the frame lock and the frame's writes within
// twice the time-out), where they used to queue one behind another.
TEST_F(TricklingSyslog, Every16ThreadsCallReturnsWithinItsBound) {
    constexpr int kThreads = 16, kCalls = 3;
    const auto bound = std::chrono::milliseconds(2 * KOVALOG_SYSLOG_SEND_TIMEOUT_MS);
    const auto margin = 1000ms;  // scheduling on a loaded machine
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    TricklingPeer peer(root.syslogSocketPath(), 1500);
    ASSERT_TRUE(peer.bound());

    const TimedCalls calls = timeCalls(kThreads, kCalls, 40000);
    EXPECT_LE(calls.longest, bound + margin);
    EXPECT_EQ(calls.nonZero, 0) << harness::syslogDump();
    EXPECT_GT(harness::countMessages(LOG_ERR, "Fail to write socket"), 0)
        << "the peer never held a frame back";
    EXPECT_EQ(daemon.receiveAll().size(), static_cast<size_t>(kThreads * kCalls));
}

// A session killed in the middle of a long frame, holding the shared frame
// lock: the next writer gets the lock, drops the stream (it ends in a
// partial frame, after which no frame may follow) and reports the event; the
// call after opens a stream of its own.
TEST_F(TricklingSyslog, ASessionKilledMidFrameStopsNoOtherAndNoFrameFollowsItsPiece) {
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    TricklingPeer peer(root.syslogSocketPath(), 1);
    ASSERT_TRUE(peer.bound());
    ASSERT_EQ(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1), 0);

    const std::string longPath = "/" + std::string(4 << 20, 'p');
    const pid_t session = ::fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
        KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, longPath.c_str(), 0, 0);
        ::_exit(0);
    }
    // Killed once it waits in its frame's write, the lock held.
    const bool writing = untilWaitingInWritev(session);
    ::kill(session, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(session, &status, 0), session);
    ASSERT_TRUE(writing) << "the session never waited in its frame";

    harness::clearSyslog();
    harness::resetCounts();
    EXPECT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/after", 0, 0), 0);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 1) << harness::syslogDump();
    EXPECT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/next", 0, 0), 0);
    EXPECT_EQ(harness::callCount(harness::Call::Connect, harness::Caller::Kovalog), 1);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 1) << harness::syslogDump();
    EXPECT_EQ(daemon.receiveAll().size(), 3u);  // the session's record went out before its frame
}

// A session killed waiting in the write of a frame in one piece, on a stream
// it filled: that frame was queued whole or not at all, so the stream stays
// and nothing is lost after it. Its stripe, left by a dead holder, serves
// again, also for a long frame, which takes every stripe.
TEST_F(TricklingSyslog, ASessionKilledInAFrameOfOnePieceCostsNoLaterFrameAndNotTheStream) {
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    TricklingPeer peer(root.syslogSocketPath(), 1);
    ASSERT_TRUE(peer.bound());
    ASSERT_EQ(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1), 0);

    LoggingSession session(pathOf(99, 0, 200));
    const bool writing = untilWaitingInWritev(session.pid());
    const bool noFrameFailed = session.kill();
    ASSERT_TRUE(writing) << "the session never waited in its frame";
    ASSERT_TRUE(noFrameFailed) << "a frame of the session failed first";

    peer.readFreely();
    harness::clearSyslog();
    harness::resetCounts();
    const std::vector<std::string> after = {pathOf(0, 0, 16), pathOf(0, 1, 100000),
                                            pathOf(0, 2, 16)};
    for (const std::string &path : after)
        EXPECT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, path.c_str(), 0, 0), 0);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 0) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(harness::Call::Connect, harness::Caller::Kovalog), 0);

    TricklingPeer::Frames frames;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        frames = peer.frames();
        if (timesWhole(fnamesOf(frames.messages), after.back()) == 1)
            break;
    }
    EXPECT_EQ(frames.brokenStreams, 0);
    const std::map<std::string, int> fnames = fnamesOf(frames.messages);
    EXPECT_EQ(fnames.count(""), 0u);
    for (const std::string &path : after)
        EXPECT_EQ(timesWhole(fnames, path), 1);
}

// Writers that wait behind a session's held stripe, or behind a session
// holding every stripe for a long frame, on a peer that reads nothing: the
// frames of the other kind wait for their stripes and write within the
// bound (the wait for the frame lock and the frame's writes within twice the
// time-out).
struct HeldCase {
    const char *name;
    size_t sessionPath;  // the holder's frames
    size_t waiterPath;   // the other writers' frames
};

void PrintTo(const HeldCase &c, std::ostream *out) { *out << c.name; }

class HeldStripes : public harness::RootedTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldStripes, EveryWaitingCallReturnsWithinItsBound) {
    constexpr int kThreads = 8, kCalls = 2;
    const auto bound = std::chrono::milliseconds(2 * KOVALOG_SYSLOG_SEND_TIMEOUT_MS);
    const auto margin = 1000ms;  // scheduling on a loaded machine
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    TricklingPeer peer(root.syslogSocketPath(), 1);
    ASSERT_TRUE(peer.bound());
    ASSERT_EQ(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1), 0);

    // A long one without characters to escape, quick to compose.
    const std::string sessionPath = GetParam().sessionPath > 4096
                                        ? "/" + std::string(GetParam().sessionPath, 'p')
                                        : pathOf(99, 0, GetParam().sessionPath);
    LoggingSession session(sessionPath);
    ASSERT_TRUE(untilWaitingInWritev(session.pid())) << "the session never waited in its frame";
    const TimedCalls calls = timeCalls(kThreads, kCalls, GetParam().waiterPath);
    EXPECT_LE(calls.longest, bound + margin);
    EXPECT_EQ(calls.nonZero, 0) << harness::syslogDump();
}

INSTANTIATE_TEST_SUITE_P(, HeldStripes,
                         ::testing::Values(HeldCase{"ShortFrameHeldLongFramesWait", 200, 40000},
                                           HeldCase{"LongFrameHeldShortFramesWait", 4 << 20, 200}),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame that times out raises no SIGPIPE: in a thread that keeps SIGPIPE
// blocked, the one the host had pending stays the host's, and the datagram
// connection stays; only the stream, which may hold a partial frame, goes.
TEST_F(TricklingSyslog, ATimedOutFrameLeavesTheHostsPendingSigpipeAndTheDatagramConnection) {
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    TricklingPeer peer(root.syslogSocketPath(), 1);
    ASSERT_TRUE(peer.bound());
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &previous), 0);
    ASSERT_EQ(::raise(SIGPIPE), 0);

    const std::string longPath = "/" + std::string(4 << 20, 'p');
    EXPECT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, longPath.c_str(), 0, 0), 0);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 1) << harness::syslogDump();
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 1);

    harness::resetCounts();
    EXPECT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/next", 0, 0), 0);
    // The stream alone is opened anew.
    EXPECT_EQ(harness::callCount(harness::Call::Connect, harness::Caller::Kovalog), 1);
    EXPECT_EQ(daemon.receiveAll().size(), 2u);

    const timespec noWait{};
    while (sigtimedwait(&pipe, nullptr, &noWait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

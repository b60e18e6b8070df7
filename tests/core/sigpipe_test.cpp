// SIGPIPE around a send: the library's handler only while XferLogSend runs,
// the host's own action back afterwards, and a SIGPIPE that arrives during a
// send costing the cached connection (the next send opens a new one).
#include "core_support.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>

namespace core {
namespace {

// The kernel adds this to every action glibc installs; it is not the host's.
constexpr int kRestorer = 0x04000000;

std::atomic<int> hostHandlerRuns{0};
void hostHandler(int) { hostHandlerRuns.fetch_add(1); }
void hostInfoHandler(int, siginfo_t *, void *) { hostHandlerRuns.fetch_add(1); }

struct sigaction currentAction() {
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    EXPECT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    return now;
}

// The fields a host sets: handler, flags and the mask's standard signals.
std::string describe(const struct sigaction &a) {
    std::string text = "handler " + std::to_string(reinterpret_cast<uintptr_t>(a.sa_handler)) +
                       " flags " + std::to_string(a.sa_flags & ~kRestorer) + " mask";
    for (int s = 1; s < 32; ++s)
        if (sigismember(&a.sa_mask, s) == 1)
            text += " " + std::to_string(s);
    return text;
}

struct HostAction {
    const char *name;
    std::function<struct sigaction()> make;
    bool runsHandler;  // raise(SIGPIPE) then reaches hostHandler
};

const std::vector<HostAction> kHostActions = {
    {"Ignored",
     [] {
         struct sigaction a {};
         a.sa_handler = SIG_IGN;
         sigemptyset(&a.sa_mask);
         return a;
     },
     false},
    {"HandlerWithRestartAndMask",
     [] {
         struct sigaction a {};
         a.sa_handler = hostHandler;
         sigemptyset(&a.sa_mask);
         sigaddset(&a.sa_mask, SIGUSR1);
         sigaddset(&a.sa_mask, SIGTERM);
         a.sa_flags = SA_RESTART;
         return a;
     },
     true},
    {"SiginfoHandler",
     [] {
         struct sigaction a {};
         a.sa_sigaction = hostInfoHandler;
         sigemptyset(&a.sa_mask);
         a.sa_flags = SA_SIGINFO | SA_NODEFER;
         return a;
     },
     true},
};

// The ways a send can end, each leaving the host's action to put back.
struct SendPath {
    const char *name;
    std::function<void(harness::TestRoot &, std::unique_ptr<harness::DatagramReceiver> &)> run;
};

const std::vector<SendPath> kSendPaths = {
    {"Delivered",
     [](harness::TestRoot &root, std::unique_ptr<harness::DatagramReceiver> &daemon) {
         daemon = std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath());
         EXPECT_EQ(sendRecord(kRecord), 0);
         EXPECT_EQ(daemon->receive(), kRecord);
     }},
    {"NoDaemon",
     [](harness::TestRoot &, std::unique_ptr<harness::DatagramReceiver> &) {
         EXPECT_EQ(sendRecord(kRecord), -1);
     }},
    {"RestartedDaemon",
     [](harness::TestRoot &root, std::unique_ptr<harness::DatagramReceiver> &daemon) {
         daemon = std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath());
         EXPECT_EQ(sendRecord(kRecord), 0);
         daemon->rebind();
         harness::resetCounts();
         EXPECT_EQ(sendRecord(kRecord), 0);
         EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 2);
     }},
    {"FailedWrite",
     [](harness::TestRoot &root, std::unique_ptr<harness::DatagramReceiver> &daemon) {
         daemon = std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath());
         harness::failCall(Call::Write, {.nth = 1, .err = EIO});
         EXPECT_EQ(sendRecord(kRecord), 0);
     }},
};

void PrintTo(const HostAction &v, std::ostream *os) { *os << v.name; }
void PrintTo(const SendPath &v, std::ostream *os) { *os << v.name; }

class HostSigpipe : public CoreTest,
                    public ::testing::WithParamInterface<std::tuple<HostAction, SendPath>> {
protected:
    std::unique_ptr<harness::DatagramReceiver> daemon;
};

TEST_P(HostSigpipe, IsBackInForceAfterTheSend) {
    const auto &[host, path] = GetParam();
    const struct sigaction wanted = host.make();
    ASSERT_EQ(sigaction(SIGPIPE, &wanted, nullptr), 0);
    const std::string before = describe(currentAction());
    hostHandlerRuns = 0;

    path.run(root, daemon);

    EXPECT_EQ(describe(currentAction()), before);
    // The process goes on with the host's own action: raised now, SIGPIPE
    // reaches the host's handler or is ignored.
    raise(SIGPIPE);
    EXPECT_EQ(hostHandlerRuns.load(), host.runsHandler ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Actions, HostSigpipe,
                         ::testing::Combine(::testing::ValuesIn(kHostActions),
                                            ::testing::ValuesIn(kSendPaths)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// When the action cannot be replaced, the send goes on and nothing is put
// back: the host's action was never changed.
TEST_F(CoreTest, AFailedFirstSigactionLeavesTheActionAloneAndTheSendGoesOn) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    struct sigaction host {};
    host.sa_handler = hostHandler;
    sigemptyset(&host.sa_mask);
    host.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGPIPE, &host, nullptr), 0);
    const std::string before = describe(currentAction());

    harness::failCall(Call::Sigaction, {.nth = 1, .err = EINVAL});
    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(harness::faultsInjected(Call::Sigaction), 1);
    EXPECT_EQ(harness::callCount(Call::Sigaction, Caller::Kovalog), 1);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(syslogd.nextMessage().has_value());
    EXPECT_EQ(describe(currentAction()), before);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// ---- A SIGPIPE while a send is in progress -------------------------------------

// The record write of a send blocked on a full daemon queue, in a thread of
// its own, so that the test can look at the process and signal that thread.
class BlockedSend : public CoreTest {
protected:
    harness::DatagramReceiver daemon{root.daemonSocketPath()};
    int filler = -1;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-2};
    std::thread sender;

    // Opens the cached connection, then fills the daemon's queue from the
    // test's own socket: the library's next write must wait.
    void fillQueue() {
        ASSERT_EQ(sendRecord(kRecord), 0);
        ASSERT_EQ(daemon.receive(), kRecord);
        filler = daemon.fillQueue();
        ASSERT_GE(filler, 0);
    }

    // Starts the send and waits until its thread sleeps in write.
    void startBlockedSend() {
        sender = std::thread([this] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            result = sendRecord(kRecord);
        });
        ASSERT_TRUE(waitUntil([this] { return tid.load() != 0 && inWrite(tid.load()); }, 10s))
            << "the send never blocked in write";
    }

    static bool inWrite(pid_t thread) {
        std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
        std::string first;
        return static_cast<bool>(in >> first) && first == std::to_string(SYS_write);
    }

    void signalSender() {
        ASSERT_EQ(pthread_kill(sender.native_handle(), SIGPIPE), 0);
        sender.join();
    }

    void TearDown() override {
        if (sender.joinable()) {
            daemon.receiveAll(50ms);  // unblocks a send left waiting
            sender.join();
        }
        if (filler >= 0)
            harness::sys::close(filler);
    }
};

TEST_F(BlockedSend, TheLibrarysHandlerIsInstalledWithNoFlagsWhileTheSendRuns) {
    struct sigaction host {};
    host.sa_handler = hostHandler;
    sigemptyset(&host.sa_mask);
    sigaddset(&host.sa_mask, SIGUSR1);
    host.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGPIPE, &host, nullptr), 0);
    fillQueue();
    startBlockedSend();

    const struct sigaction during = currentAction();
    EXPECT_EQ(during.sa_handler, &SigPipe);
    EXPECT_EQ(during.sa_flags & ~kRestorer, 0);
    for (int s = 1; s < 32; ++s)
        EXPECT_NE(sigismember(&during.sa_mask, s), 1) << s;

    // Reading makes room: the write completes and the host's action is back.
    auto got = daemon.receiveAll();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(got.back(), kRecord);
    EXPECT_EQ(currentAction().sa_handler, &hostHandler);
}

// A datagram write never raises SIGPIPE: one that reaches the sending thread
// is the host's own. It runs the host's handler, and the connection and the
// record are kept: the write goes on once the daemon reads.
TEST_F(BlockedSend, ASigpipeDuringTheSendReachesTheHostAndTheRecordStillGoesOut) {
    struct sigaction host {};
    host.sa_handler = hostHandler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &host, nullptr), 0);
    hostHandlerRuns = 0;
    fillQueue();
    const int cached = [this] {
        for (int fd : daemonConnections(root))
            if (fd != filler)
                return fd;
        return -1;
    }();
    ASSERT_NE(cached, -1);
    harness::clearSyslog();
    startBlockedSend();

    ASSERT_EQ(pthread_kill(sender.native_handle(), SIGPIPE), 0);
    ASSERT_TRUE(waitUntil([] { return hostHandlerRuns.load() == 1; }, 10s));
    ASSERT_TRUE(waitUntil([this] { return inWrite(tid.load()); }, 10s))
        << "the send did not go back to its write";
    EXPECT_EQ(result.load(), -2);

    const auto got = daemon.receiveAll();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kRecord);
    EXPECT_TRUE(isOpen(cached));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    EXPECT_EQ(hostHandlerRuns.load(), 1);
    EXPECT_EQ(currentAction().sa_handler, &hostHandler);
}

// ---- SigPipe called directly ---------------------------------------------------

TEST_F(CoreTest, SigPipeWithNoCachedConnectionClosesNothing) {
    const int mine = harness::sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(mine, 0);
    const int descriptors = harness::openDescriptorCount();

    SigPipe(SIGPIPE);
    SigPipe(0);

    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 0);
    EXPECT_EQ(harness::openDescriptorCount(), descriptors);
    EXPECT_TRUE(isOpen(mine));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    harness::sys::close(mine);

    harness::DatagramReceiver daemon(root.daemonSocketPath());
    EXPECT_EQ(sendRecord(kRecord), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
}

TEST_F(CoreTest, SigPipeClosesTheCachedConnectionOnceAndTheNextSendOpensANewOne) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(sendRecord(kRecord), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    const int cached = cachedSocket(root);
    ASSERT_NE(cached, -1);
    harness::resetCounts();

    SigPipe(SIGPIPE);

    EXPECT_FALSE(isOpen(cached));
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();

    // The number may be given out again: a second run must not close it.
    const int reused = harness::sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(reused, 0);
    SigPipe(SIGPIPE);
    EXPECT_TRUE(isOpen(reused));
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 1);
    harness::sys::close(reused);

    harness::resetCounts();
    EXPECT_EQ(sendRecord(kRecord), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_NE(cachedSocket(root), -1);
}

// As a handler it may interrupt the host between a failed call and the
// host's look at errno: its own close must not change what the host sees.
TEST_F(CoreTest, SigPipeLeavesErrnoAsItFoundIt) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(sendRecord(kRecord), 0);
    const int cached = cachedSocket(root);
    ASSERT_NE(cached, -1);
    harness::failCall(Call::Close, {.nth = 1, .err = EIO});

    errno = EAGAIN;
    SigPipe(SIGPIPE);
    const int after = errno;

    EXPECT_EQ(harness::faultsInjected(Call::Close), 1);
    EXPECT_EQ(after, EAGAIN) << errorText(after);
    EXPECT_FALSE(isOpen(cached));
}

}  // namespace
}  // namespace core

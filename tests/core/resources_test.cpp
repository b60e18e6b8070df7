// What a send costs the host: descriptors (one cached, close-on-exec, none
// leaked on any path) and heap (none from the entry to the forwarding).
#include "core_support.h"
#include "harness/with_peers.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace core {
namespace {

// Sends records to a receiver standing in for the log daemon and then looks at what the library
// leaves behind in the process. The first two tests check the flags and address of the socket the
// library caches or hands out, also after the daemon has rebound. NoHeap reads allocation counters
// kept per calling library. NoLeak takes its rounds from kLeakPaths, runs one to settle the cached
// connection, and compares the descriptor count before and after 50 more.
bool closeOnExec(int fd) {
    // fcntl returns -1 for a closed descriptor, and -1 has the FD_CLOEXEC bit set, so the error
    // has to be ruled out before the bit is tested.
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// A plain blocking datagram socket with no address of its own.
void expectPlainClientSocket(int fd) {
    EXPECT_TRUE(closeOnExec(fd)) << fd;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    EXPECT_EQ(socketType(fd), SOCK_DGRAM);
    sockaddr_un own{};
    socklen_t length = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length), 0);
    // For a Unix socket that was never bound, getsockname fills in the family alone. A longer
    // result means the socket has an address, which the zeroed buffer lets the message print.
    EXPECT_EQ(length, sizeof(sa_family_t)) << "bound to " << own.sun_path;
}

TEST_F(CoreTest, TheCachedConnectionIsCloseOnExecAlsoAfterAReconnect) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(sendRecord(kRecord), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    int fd = cachedSocket(root);
    ASSERT_NE(fd, -1);
    expectPlainClientSocket(fd);

    // The cached connection still points at the old socket, so the next send has to replace it.
    // The descriptor is looked up again because the new connection may have another number.
    daemon.rebind();
    ASSERT_EQ(sendRecord(kRecord), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    fd = cachedSocket(root);
    ASSERT_NE(fd, -1);
    expectPlainClientSocket(fd);
}

TEST_F(CoreTest, TheOpenedConnectionIsCloseOnExec) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    const int fd = KOVALogSocketOpen();
    ASSERT_GE(fd, 0) << harness::syslogDump();
    expectPlainClientSocket(fd);
    EXPECT_EQ(KOVALogSocketClose(fd), 0);
}

// Form 1 (the traditional syslog form) is the one that allocates nothing
// further down either.
class NoHeap : public harness::WithPeers<CoreTest> {
protected:
    // The configuration is in place before the test body sends its first event.
    void SetUp() override { root.writeClientConf("server_format=rfc3164\n"); }

    // The counters run on from the last resetCounts, so a test that wants to measure one event
    // resets them just before it.
    void expectNoAllocations() {
        for (Call call : {Call::Malloc, Call::Calloc, Call::Realloc})
            for (Caller from : {Caller::Kovalog, Caller::Kovacore, Caller::Kovasdk})
                EXPECT_EQ(harness::callCount(call, from), 0)
                    << harness::callName(call) << " from " << harness::callerName(from);
        EXPECT_EQ(harness::liveBlocks(Caller::Kovalog), 0);
    }
};

TEST_F(NoHeap, TheFirstAndLaterEventsAllocateNothing) {
    // The first round includes opening the connection, the later ones reuse it. Both peers are
    // read in every round, so neither queue fills up and blocks a send.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
        ASSERT_EQ(daemon.receive(), kRecord);
        ASSERT_TRUE(syslogd.nextMessage().has_value()) << "event " << i;
    }
    // A long record allocates nothing either.
    const std::string path(8000, 'p');
    // The whole text would be 8036 bytes: 34 up to the path, 8000 of path, then a tab and the
    // digit. The record therefore takes the cutting path too.
    ASSERT_EQ(KOVALogXferLog("::1", "u1", "e1", UINT64_MAX, path.c_str(), 1, 5), 0);
    ASSERT_EQ(daemon.receive()->size(), size_t{KOVALOG_MAX_RECORD_BYTES});
    expectNoAllocations();
}

TEST_F(NoHeap, AReconnectAllocatesNothing) {
    ASSERT_EQ(logEvent(), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    daemon.rebind();
    harness::resetCounts();
    ASSERT_EQ(logEvent(), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    ASSERT_TRUE(syslogd.nextMessage().has_value());
    // One write meets the old socket and one goes to the new one. Without this check the test
    // could pass on an ordinary send that never reconnected.
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 2);
    expectNoAllocations();
}

// ---- No descriptor leaks --------------------------------------------------------

// One round of a path, repeated: after the first round (which may open the
// cached connection), the count of open descriptors must not move.
struct Leaks : public CoreTest {
    // Held by pointer so that a round can destroy the receiver and build another.
    std::unique_ptr<harness::DatagramReceiver> daemon =
        std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd{root.syslogSocketPath()};

    std::string daemonPath() const { return root.daemonSocketPath(); }

    // Open descriptors, less the listener's own (bound at the syslog path:
    // its listening socket and the ends it accepted, closed in its own time,
    // so it is first made to close those whose writer closed).
    int countBesidesListener() {
        syslogd.settle();
        return harness::descriptorsBesides(syslogd.path());
    }
};

// A round runs 51 times on the same fixture, so it must cope with whatever state its previous run
// left, including a missing daemon or connection.
struct LeakPath {
    const char *name;
    std::function<void(Leaks &)> round;
};

void PrintTo(const LeakPath &v, std::ostream *os) { *os << v.name; }

const std::vector<LeakPath> kLeakPaths = {
    {"Delivered", [](Leaks &) { EXPECT_EQ(logEvent(), 0); }},
    {"NullArgument",
     [](Leaks &) { EXPECT_EQ(KOVALogXferLog("10.0.0.7", nullptr, "e1", 1, "/a", 0, 4), -1); }},
    {"BadAddress", [](Leaks &) { EXPECT_EQ(logEvent("fe80::1%eth0"), -1); }},
    {"NoDaemon",
     [](Leaks &t) {
         // From the second round on the pointer is already null and the reset does nothing.
         t.daemon.reset();
         EXPECT_EQ(logEvent(), -1);
     }},
    {"DaemonRestartedEveryEvent",
     [](Leaks &t) {
         t.daemon->rebind();
         EXPECT_EQ(logEvent(), 0);
     }},
    {"DaemonGoneAfterEverySend",
     [](Leaks &t) {
         // The old receiver must go before the new one is built. A plain assignment would bind the
         // new one first, and the old one's destructor would then remove the new socket file.
         t.daemon.reset();  // its close removes the socket file
         t.daemon = std::make_unique<harness::DatagramReceiver>(t.daemonPath(), true);
         EXPECT_EQ(logEvent(), 0);
         t.daemon->close();
         EXPECT_EQ(logEvent(), -1);
     }},
    {"FailedCloseAfterRefusal",
     [](Leaks &t) {
         // The round before may have ended without a connection. This send makes sure there is one
         // for the rebind to turn stale.
         EXPECT_EQ(logEvent(), 0);
         t.daemon->rebind();
         harness::failCall(Call::Close, {.nth = 1});
         EXPECT_EQ(logEvent(), -1);
     }},
    {"FailedReopen",
     [](Leaks &t) {
         EXPECT_EQ(logEvent(), 0);
         t.daemon->rebind();
         // Set after the good send, so that the fault hits the reopening and not the first
         // connect.
         harness::failCall(Call::Connect, {.nth = 1});
         EXPECT_EQ(logEvent(), -1);
     }},
    {"FailedRetry",
     [](Leaks &t) {
         t.daemon->rebind();
         // With a stale connection the first write is the refused one and the second is the retry.
         // The event still returns 0.
         harness::failCall(Call::Write, {.nth = 2});
         EXPECT_EQ(logEvent(), 0);
     }},
    {"OtherWriteError",
     [](Leaks &) {
         harness::failCall(Call::Write, {.nth = 1, .err = EIO});
         EXPECT_EQ(logEvent(), 0);
     }},
    {"InterruptedWrite",
     [](Leaks &) {
         harness::failCall(Call::Write, {.nth = 1, .err = EINTR});
         EXPECT_EQ(logEvent(), 0);
     }},
    {"SocketCallFails",
     [](Leaks &) {
         // Drops the cached connection first. With one in place the send would not need a new
         // socket, and the fault would wait unused.
         SigPipe(SIGPIPE);
         harness::failCall(Call::Socket, {.nth = 1});
         EXPECT_EQ(logEvent(), -1);
     }},
    {"SigPipeAfterEverySend",
     [](Leaks &) {
         EXPECT_EQ(logEvent(), 0);
         SigPipe(SIGPIPE);
     }},
    {"OpenAndCloseByTheHost",
     [](Leaks &) {
         const int fd = KOVALogSocketOpen();
         EXPECT_GE(fd, 0);
         EXPECT_EQ(KOVALogSocketClose(fd), 0);
     }},
};

class NoLeak : public Leaks, public ::testing::WithParamInterface<LeakPath> {};

TEST_P(NoLeak, ManyRoundsKeepTheDescriptorCount) {
    GetParam().round(*this);
    // A fault that the round did not reach would otherwise strike in the next one.
    harness::resetFaults();
    const int before = countBesidesListener();
    for (int i = 0; i < 50; ++i) {
        GetParam().round(*this);
        harness::resetFaults();
    }
    // A path that loses one descriptor per round shows up here as a difference of 50.
    EXPECT_EQ(countBesidesListener(), before) << harness::syslogDump();
    EXPECT_LE(daemonConnections(root).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Paths, NoLeak, ::testing::ValuesIn(kLeakPaths),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core

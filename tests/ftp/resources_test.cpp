// Descriptors: the entry's two are close-on-exec, separate from the core's
// cached one, and no failure path leaves one behind.
#include "ftp_support.h"

#include <cerrno>
#include <memory>
#include <ostream>

namespace ftp {
namespace {

class Resources : public FtpTest {};

TEST_F(Resources, BothConnectionsAreCloseOnExec) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    ASSERT_EQ(connectOnly(), 0) << harness::syslogDump();
    const Connections open = connections(root);
    ASSERT_EQ(open.toDaemon.size(), 1u);
    ASSERT_EQ(open.toSyslog.size(), 1u);
    EXPECT_EQ(fcntl(open.toDaemon[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(open.toSyslog[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(Resources, TheCoreAndTheFtpEntryKeepTheirOwnDatagramConnections) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    const std::string coreRecord = harness::record(4, "10.0.0.7", "u1", "e1", 1024, "/a/b", 0);
    auto coreEvent = [] { return KOVALogXferLog("10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 4); };

    ASSERT_EQ(coreEvent(), 0) << harness::syslogDump();
    ASSERT_EQ(daemon.receive(), coreRecord);
    const int core = onlyOne(connections(root).toDaemon);
    ASSERT_NE(core, -1);

    harness::resetCounts();
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 2);
    const std::vector<int> both = connections(root).toDaemon;
    ASSERT_EQ(both.size(), 2u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        harness::resetCounts();
        EXPECT_EQ(coreEvent(), 0);
        EXPECT_EQ(daemon.receive(), coreRecord);
        // Only the core's per-event syslog connection is new.
        EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);

        harness::resetCounts();
        EXPECT_EQ(logEvent(), 0);
        EXPECT_EQ(daemon.receive(), kRecord);
        EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
        EXPECT_EQ(connections(root).toDaemon, both);
    }
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

struct Peers {
    std::unique_ptr<harness::DatagramReceiver> daemon;
    std::unique_ptr<harness::SyslogListener> syslogd;
};

using Step = void (*)(Peers &);

struct FailurePath {
    const char *name;
    bool daemon, syslogd;
    Step beforeFirstCall, afterFirstCall;  // bring the failure about
    bool syslogDropsEachConnection;
    int result;
};

// Named in the test's output instead of gtest's byte dump.
void PrintTo(const FailurePath &path, std::ostream *out) { *out << path.name; }

class DescriptorLeak : public Resources, public ::testing::WithParamInterface<FailurePath> {};

// The stream faults are aimed at the second socket or connect: the first
// call opens the datagram connection with the first.
const FailurePath kFailurePaths[] = {
    {"NoLogDaemon", false, true, nullptr, nullptr, false, -1},
    {"NoSyslogListener", true, false, nullptr, nullptr, false, -1},
    {"DatagramSocketFails", true, true,
     [](Peers &) { harness::failCall(Call::Socket, {.nth = 1, .persistent = true}); }, nullptr,
     false, -1},
    {"DatagramConnectFails", true, true,
     [](Peers &) { harness::failCall(Call::Connect, {.nth = 1, .persistent = true}); }, nullptr,
     false, -1},
    {"StreamSocketFails", true, true,
     [](Peers &) { harness::failCall(Call::Socket, {.nth = 2, .persistent = true}); }, nullptr,
     false, -1},
    {"StreamConnectFails", true, true,
     [](Peers &) { harness::failCall(Call::Connect, {.nth = 2, .persistent = true}); }, nullptr,
     false, -1},
    // The lost connection is kept: every later call reports its record lost
    // and forwards the event.
    {"LogDaemonUnreachable", true, true, nullptr, [](Peers &p) { p.daemon->close(); }, false, 0},
    {"RecordWriteFails", true, true, nullptr,
     [](Peers &) { harness::failCall(Call::Write, {.nth = 1, .persistent = true}); }, false, 0},
    {"SyslogDropsEachConnection", true, true, nullptr, nullptr, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Paths, DescriptorLeak, ::testing::ValuesIn(kFailurePaths),
                         [](const auto &info) { return info.param.name; });

TEST_P(DescriptorLeak, ManyCallsOnAFailurePathLeaveNoDescriptorBehind) {
    const FailurePath &path = GetParam();
    Peers peers;
    if (path.daemon)
        peers.daemon = std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath(), true);
    if (path.syslogd)
        peers.syslogd = std::make_unique<harness::SyslogListener>(root.syslogSocketPath());
    // Once a message came on the connection the listener closes it, so every
    // other call loses the stream connection to SIGPIPE and the next opens it.
    auto call = [&] {
        if (path.syslogDropsEachConnection && peers.syslogd->nextMessage(50ms).has_value())
            peers.syslogd->closeClients();
        return logEvent();
    };

    if (path.beforeFirstCall)
        path.beforeFirstCall(peers);
    call();
    if (path.afterFirstCall)
        path.afterFirstCall(peers);
    // Counted once the failure is steady (and, when dropping, after a call
    // that lost the stream connection).
    call();
    // The listener accepts on its own thread: count once it holds one end
    // for each stream connection the library keeps.
    auto settled = [&] {
        return !peers.syslogd || waitUntil([&] {
            return peers.syslogd->openConnections() ==
                   static_cast<int>(connections(root).toSyslog.size());
        });
    };
    ASSERT_TRUE(settled());
    const int descriptors = harness::openDescriptorCount();

    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(call(), path.result) << i << "\n" << harness::syslogDump();
    ASSERT_TRUE(settled());
    EXPECT_EQ(harness::openDescriptorCount(), descriptors);
    if (path.syslogDropsEachConnection)
        EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 51);
}

}  // namespace
}  // namespace ftp

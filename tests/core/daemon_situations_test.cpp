// The log daemon as a host meets it: not there, there, restarted between two
// sends, gone after a send. Real receivers only, no faults.
#include "core_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

namespace core {
namespace {

class Daemon : public CoreTest {
protected:
    harness::SyslogListener syslogd{root.syslogSocketPath()};

    // The forwarded message of one event, or nothing within timeout.
    bool forwarded(std::chrono::milliseconds timeout = 2s) {
        auto raw = syslogd.nextMessage(timeout);
        return raw.has_value() && raw->find("Event: e1, Path: /a/b") != std::string::npos;
    }
};

// A socket file with nobody bound to it: what a crashed daemon leaves.
void leaveStaleSocket(const std::string &path) {
    const int fd = harness::sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    harness::sys::close(fd);
}

struct Absence {
    const char *name;
    bool staleFile;
    int error;  // what connect reports
};

void PrintTo(const Absence &v, std::ostream *os) { *os << v.name; }

class DaemonAbsent : public Daemon, public ::testing::WithParamInterface<Absence> {};

TEST_P(DaemonAbsent, TheEventFailsIsNotForwardedAndTheNextCallTriesAgain) {
    if (GetParam().staleFile)
        leaveStaleSocket(root.daemonSocketPath());
    const int descriptors = harness::openDescriptorCount();
    const std::string cause =
        "Failed to connect to /var/run/kovalogd (" + errorText(GetParam().error) + ")";

    EXPECT_EQ(logEvent(), -1);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 2u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[0].text, cause).has_value()) << records[0].text;
    EXPECT_EQ(records[1].level, LOG_ERR);
    EXPECT_TRUE(lineOf(records[1].text, kOpenFailed).has_value()) << records[1].text;
    EXPECT_FALSE(forwarded(200ms));
    EXPECT_EQ(syslogd.connectionsAccepted(), 0);
    EXPECT_EQ(harness::openDescriptorCount(), descriptors);

    // Nothing was cached: the next call connects anew, and fails the same way.
    harness::resetCounts();
    harness::clearSyslog();
    EXPECT_EQ(logEvent(), -1);
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);
    EXPECT_EQ(harness::syslogRecords().size(), 2u) << harness::syslogDump();

    // Once the daemon is there, the next call gets through.
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::clearSyslog();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(forwarded());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

INSTANTIATE_TEST_SUITE_P(Absences, DaemonAbsent,
                         ::testing::Values(Absence{"NoSocketFile", false, ENOENT},
                                           Absence{"NobodyBound", true, ECONNREFUSED}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Daemon, APresentDaemonGetsOneDatagramPerCallOnOneConnection) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    constexpr int kCalls = 25;
    int first = -1;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
        ASSERT_EQ(daemon.receive(), kRecord) << "call " << i;
        ASSERT_TRUE(forwarded()) << "call " << i;
        const int now = cachedSocket(root);
        if (i == 0)
            first = now;
        ASSERT_NE(now, -1);
        EXPECT_EQ(now, first) << "call " << i;
    }
    EXPECT_TRUE(daemon.receiveAll(50ms).empty());
    // Every socket but the first was a forwarding's own connection.
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog) - syslogd.connectionsAccepted(), 1);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), kCalls);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(Daemon, ASendIsOneWriteBetweenTwoSigactionsOnceConnected) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(sendRecord(kRecord), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);

    for (int i = 0; i < 20; ++i) {
        harness::resetCounts();
        ASSERT_EQ(sendRecord(kRecord), 0);
        ASSERT_EQ(daemon.receive(), kRecord);
        EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
        EXPECT_EQ(harness::callCount(Call::Sigaction, Caller::Kovalog), 2);
        for (Call call : {Call::Socket, Call::Connect, Call::Close})
            EXPECT_EQ(harness::callCount(call, Caller::Kovalog), 0) << harness::callName(call);
    }
}

TEST_F(Daemon, ARestartedDaemonGetsTheRecordOnceOverANewConnection) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    ASSERT_EQ(daemon.receive(), kRecord);
    ASSERT_TRUE(forwarded());

    daemon.rebind();
    harness::resetCounts();
    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(daemon.receiveAll(), std::vector<std::string>{kRecord});
    EXPECT_TRUE(forwarded());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    // The refused write and the one retry; one reopen (the other socket is
    // the forwarding's); the refused socket closed.
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 2);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 2);
    EXPECT_EQ(daemonConnections(root).size(), 1u);

    // The new connection is the cached one now.
    harness::resetCounts();
    EXPECT_EQ(sendRecord(kRecord), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
}

TEST_F(Daemon, EveryRestartCostsOneReconnectAndNoRecord) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(sendRecord(kRecord), 0) << harness::syslogDump();
        ASSERT_EQ(daemon.receiveAll(), std::vector<std::string>{kRecord}) << "round " << i;
        daemon.rebind();
    }
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 10);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// Gone for good: the refused write, a successful close, then a reopen that
// finds no daemon. The second "KOVALogSocketOpen Failed" has a line of its own.
TEST_F(Daemon, ADaemonGoneAfterASendFailsTheReopenAndTheNextCallTriesAgain) {
    EXPECT_EQ(logEvent(), -1);
    ASSERT_EQ(harness::syslogRecords().size(), 2u) << harness::syslogDump();
    const auto firstOpenLine = lineOf(harness::syslogRecords()[1].text, kOpenFailed);
    ASSERT_TRUE(firstOpenLine.has_value()) << harness::syslogDump();

    auto daemon = std::make_unique<harness::DatagramReceiver>(root.daemonSocketPath());
    harness::clearSyslog();
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    ASSERT_EQ(daemon->receive(), kRecord);
    ASSERT_TRUE(forwarded());

    daemon.reset();
    syslogd.settle();  // the listener's end of the forwarding's connection
    const int descriptors = harness::openDescriptorCount();
    harness::resetCounts();
    harness::clearSyslog();
    EXPECT_EQ(logEvent(), -1);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 2u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[0].text, kNoDaemon).has_value()) << records[0].text;
    EXPECT_EQ(records[1].level, LOG_ERR);
    const auto reopenLine = lineOf(records[1].text, kOpenFailed);
    ASSERT_TRUE(reopenLine.has_value()) << records[1].text;
    EXPECT_NE(*reopenLine, *firstOpenLine);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    EXPECT_FALSE(forwarded(200ms));
    EXPECT_TRUE(daemonConnections(root).empty());
    EXPECT_EQ(harness::openDescriptorCount(), descriptors - 1);

    // Nothing cached: the next call opens, and succeeds once the daemon is back.
    harness::DatagramReceiver back(root.daemonSocketPath());
    harness::resetCounts();
    harness::clearSyslog();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(back.receive(), kRecord);
    EXPECT_TRUE(forwarded());
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

}  // namespace
}  // namespace core

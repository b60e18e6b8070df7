// Opening the connections ahead of the first event, with no event at all.
#include "ftp_support.h"
#include "harness/with_peers.h"

#include <unistd.h>

namespace ftp {
namespace {

// Calls the entry with its last argument set, which opens the datagram and the stream connection
// without sending a record or a message. The library keeps both between calls, so the later tests
// start from one such call and then look at what a second call, or a real event, does with the
// open pair.
class ConnectOnly : public harness::WithPeers<FtpTest> {};

TEST_F(ConnectOnly, OpensBothWithEveryOtherArgumentNullAndWritesNothing) {
    EXPECT_EQ(connectOnly(), 0) << harness::syslogDump();

    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    Connections open = connections(root);
    EXPECT_EQ(open.toDaemon.size(), 1u);
    EXPECT_EQ(open.toSyslog.size(), 1u);
    EXPECT_EQ(daemon.receive(200ms), std::nullopt);
    // The listener accepts on its own thread, so the count can lag behind the finished call and
    // has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return syslogd.connectionsAccepted() == 1; }));
    EXPECT_TRUE(syslogd.allMessages(200ms).empty());
    ASSERT_EQ(syslogd.rawStreams().size(), 1u);
    // The raw bytes are checked besides the parsed messages, so even a fragment that never became
    // a whole message would show.
    EXPECT_EQ(syslogd.rawStreams()[0], "");
}

TEST_F(ConnectOnly, WithBothOpenOnlySwapsTheSigpipeActionAndBack) {
    ASSERT_EQ(connectOnly(), 0) << harness::syslogDump();
    const Connections before = connections(root);
    harness::resetCounts();

    EXPECT_EQ(connectOnly(), 0);

    EXPECT_EQ(socketWork(), 0);
    // One call installs the action and one restores it; the pair runs even when there is nothing
    // left to open.
    EXPECT_EQ(harness::callCount(Call::Sigaction, Caller::Kovalog), 2);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    const Connections after = connections(root);
    EXPECT_EQ(after.toDaemon, before.toDaemon);
    EXPECT_EQ(after.toSyslog, before.toSyslog);
    EXPECT_EQ(daemon.receive(200ms), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return syslogd.connectionsAccepted() == 1; }));
}

// What the service does it for: a session that opened ahead logs on after
// the sockets' paths went out of its reach (a chroot).
TEST_F(ConnectOnly, LaterEventsGoOutOnTheConnectionsOpenedAhead) {
    ASSERT_EQ(connectOnly(), 0) << harness::syslogDump();
    // Unlinking removes only the names: sockets already connected keep working, while a new
    // connect to either path would fail. The event below can therefore succeed only on the
    // connections opened ahead.
    ASSERT_EQ(::unlink(root.daemonSocketPath().c_str()), 0);
    ASSERT_EQ(::unlink(root.syslogSocketPath().c_str()), 0);
    harness::resetCounts();

    EXPECT_EQ(logEvent(), 0) << harness::syslogDump();

    EXPECT_EQ(daemon.receive(), kRecord);
    auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(harness::parseSyslog(*raw).appName, "FtpGate");
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

}  // namespace
}  // namespace ftp

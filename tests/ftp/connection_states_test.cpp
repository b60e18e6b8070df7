// How the two connections open, against real peers that are there or not:
// the same for an event and for a call that only opens them.
#include "ftp_support.h"

#include <cerrno>

namespace ftp {
namespace {

// Runs each scenario twice, with parameter 0 for a logged event and 1 for a connect-only call, and
// checks the order and the lifetime of the two connections. The datagram one comes first: its
// failure ends the call, while a failure of the stream keeps the datagram connection for the next
// call. call() picks the entry and expectHandled() checks what the peers received. Scenarios that
// lift the failure call again and count sockets: one new socket means just the stream was missing,
// two mean nothing had been kept.
class ConnectionStates : public FtpTest, public ::testing::WithParamInterface<int> {
protected:
    bool onlyOpening() const { return GetParam() != 0; }
    // In these scenarios both kinds of call return the same codes, 0 once both connections are
    // open and -1 otherwise, so one expectation serves both parameters.
    int call() const { return onlyOpening() ? connectOnly() : logEvent(); }
    // What a call that succeeded should have left at the peers.
    void expectHandled(harness::DatagramReceiver &daemon, harness::SyslogListener &syslogd) {
        // An opening call must leave the peers empty, and the short wait gives a stray record time
        // to show up. An event must arrive at both. Receiving here also drains the peers, so a
        // test that calls again does not read the earlier event.
        if (onlyOpening()) {
            EXPECT_EQ(daemon.receive(100ms), std::nullopt);
            EXPECT_TRUE(syslogd.allMessages(100ms).empty());
        } else {
            EXPECT_EQ(daemon.receive(), kRecord);
            EXPECT_TRUE(syslogd.nextMessage().has_value());
        }
    }
};

INSTANTIATE_TEST_SUITE_P(EventOrConnectOnly, ConnectionStates, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "ConnectOnly" : "Event"; });

TEST_P(ConnectionStates, NoLogDaemonFailsBeforeTheStreamConnectionIsTried) {
    harness::SyslogListener syslogd(root.syslogSocketPath());
    // The second round finds the same state as the first: a failed connect leaves no socket
    // behind, so each round again makes one socket and one connect, both for the datagram side. A
    // stream attempt would raise the counts to 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        harness::clearSyslog();
        harness::resetCounts();

        EXPECT_EQ(call(), -1);

        auto record = onlyRecord();
        ASSERT_TRUE(record.has_value()) << harness::syslogDump();
        EXPECT_EQ(record->level, LOG_ERR);
        EXPECT_TRUE(lineOf(record->text,
                           "Failed to connect to /var/run/kovalogd (" + errorText(ENOENT) + ")"))
            << record->text;
        EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
        EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);
        const Connections open = connections(root);
        EXPECT_TRUE(open.toDaemon.empty());
        EXPECT_TRUE(open.toSyslog.empty());
    }
    EXPECT_TRUE(syslogd.allMessages(100ms).empty());
    EXPECT_EQ(syslogd.connectionsAccepted(), 0);
}

TEST_P(ConnectionStates, WithoutSyslogTheDatagramConnectionStaysAndOnlyTheStreamIsRetried) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());

    EXPECT_EQ(call(), -1);
    auto record = onlyRecord();
    ASSERT_TRUE(record.has_value()) << harness::syslogDump();
    EXPECT_EQ(record->level, LOG_ERR);
    // This report has no ftpxfer prefix with a line number, unlike the datagram one, and it ends
    // in a newline, so the whole text is compared.
    EXPECT_EQ(record->text, "Error connecting to target server: " + errorText(ENOENT) + "\n");
    const int datagram = onlyOne(connections(root).toDaemon);
    // onlyOne() gives -1 for no connection as well as for several. Without this check the
    // comparisons further down could pass as -1 against -1.
    EXPECT_NE(datagram, -1);
    EXPECT_TRUE(connections(root).toSyslog.empty());
    // Even with the datagram connection open, an event is not written while the stream is missing,
    // so a call that fails this way has delivered no record and repeating it makes no duplicate.
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);

    harness::resetCounts();
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(onlyOne(connections(root).toDaemon), datagram);
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);

    harness::SyslogListener syslogd(root.syslogSocketPath());
    harness::resetCounts();
    harness::clearSyslog();
    EXPECT_EQ(call(), 0) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(onlyOne(connections(root).toDaemon), datagram);
    EXPECT_NE(onlyOne(connections(root).toSyslog), -1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    expectHandled(daemon, syslogd);
}

TEST_P(ConnectionStates, WithBothPeersBothOpenAndStayForTheNextCall) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());

    EXPECT_EQ(call(), 0) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 2);
    expectHandled(daemon, syslogd);
    const Connections first = connections(root);
    EXPECT_EQ(first.toDaemon.size(), 1u);
    EXPECT_EQ(first.toSyslog.size(), 1u);

    harness::resetCounts();
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    expectHandled(daemon, syslogd);
    EXPECT_EQ(connections(root).toDaemon, first.toDaemon);
    EXPECT_EQ(connections(root).toSyslog, first.toSyslog);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_P(ConnectionStates, AStreamSocketFailureIsSilentAndKeepsTheDatagramConnection) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    // With nothing open, the first socket of the call is the datagram one and the second the
    // stream one, so nth = 2 hits the stream. The fault count below confirms that it fired.
    harness::failCall(Call::Socket, {.nth = 2, .err = EMFILE});

    EXPECT_EQ(call(), -1);
    EXPECT_EQ(harness::faultsInjected(Call::Socket), 1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    const int datagram = onlyOne(connections(root).toDaemon);
    EXPECT_NE(datagram, -1);
    EXPECT_TRUE(connections(root).toSyslog.empty());
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);

    harness::resetCounts();
    EXPECT_EQ(call(), 0) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(onlyOne(connections(root).toDaemon), datagram);
    expectHandled(daemon, syslogd);
}

TEST_P(ConnectionStates, ADatagramSocketFailureIsReportedAndNothingElseIsTried) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());
    harness::failCall(Call::Socket, {.nth = 1, .err = EMFILE});

    EXPECT_EQ(call(), -1);
    auto record = onlyRecord();
    ASSERT_TRUE(record.has_value()) << harness::syslogDump();
    EXPECT_EQ(record->level, LOG_ERR);
    EXPECT_EQ(record->caller, Caller::Kovalog);
    EXPECT_TRUE(lineOf(record->text, "failed to connect socket.(" + errorText(EMFILE) + ")"))
        << record->text;
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 0);
    EXPECT_TRUE(connections(root).toDaemon.empty());
    EXPECT_TRUE(connections(root).toSyslog.empty());

    harness::resetCounts();
    EXPECT_EQ(call(), 0) << harness::syslogDump();
    // Nothing was kept from the failed call, so both sockets are created anew, compared with one
    // after a stream failure.
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 2);
    expectHandled(daemon, syslogd);
}

// Which connection a refused connect belonged to shows in the report: the
// first connect of a call with nothing open is the datagram one.
TEST_P(ConnectionStates, TheDatagramConnectionIsOpenedFirst) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::SyslogListener syslogd(root.syslogSocketPath());

    harness::failCall(Call::Connect, {.nth = 1, .err = ECONNREFUSED});
    EXPECT_EQ(call(), -1);
    auto first = onlyRecord();
    ASSERT_TRUE(first.has_value()) << harness::syslogDump();
    EXPECT_TRUE(lineOf(first->text,
                       "Failed to connect to /var/run/kovalogd (" + errorText(ECONNREFUSED) + ")"))
        << first->text;
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);

    harness::clearSyslog();
    harness::resetCounts();
    // The refused first connect kept nothing, so this call connects twice again: the datagram
    // connect goes through as number 1, the stream connect is refused as number 2.
    harness::failCall(Call::Connect, {.nth = 2, .err = ECONNREFUSED});
    EXPECT_EQ(call(), -1);
    auto second = onlyRecord();
    ASSERT_TRUE(second.has_value()) << harness::syslogDump();
    EXPECT_EQ(second->text, "Error connecting to target server: " + errorText(ECONNREFUSED) + "\n");
    EXPECT_NE(onlyOne(connections(root).toDaemon), -1);
    EXPECT_TRUE(connections(root).toSyslog.empty());
    EXPECT_EQ(syslogd.connectionsAccepted(), 0);
}

}  // namespace
}  // namespace ftp

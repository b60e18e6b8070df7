// The record write when it does not simply succeed: a restarted log daemon,
// a daemon whose path cannot be reached, a failing write, an interrupted one.
// The event of that call is forwarded to syslog and the call succeeds.
#include "ftp_support.h"
#include "harness/with_peers.h"

#include <cerrno>

namespace ftp {
namespace {

constexpr char kWriteFailed[] = "Fail to write log to kovalogd socket";

class RecordWrite : public harness::WithPeers<FtpTest> {
protected:
    // The datagram connection, after a first event went through.
    int openWithOneEvent() {
        EXPECT_EQ(logEvent(), 0) << harness::syslogDump();
        EXPECT_EQ(daemon.receive(), kRecord);
        EXPECT_TRUE(syslogd.nextMessage().has_value());
        harness::clearSyslog();
        harness::resetCounts();
        return onlyOne(connections(root).toDaemon);
    }
    void expectForwarded() {
        auto raw = syslogd.nextMessage();
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(harness::parseSyslog(*raw).appName, "FtpGate");
    }
};

TEST_F(RecordWrite, ARestartedLogDaemonGetsTheNextRecordOnANewConnection) {
    const int old = openWithOneEvent();
    ASSERT_NE(old, -1);
    const int descriptors = harness::openDescriptorCount();
    daemon.rebind();

    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(daemon.receiveAll().empty());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    expectForwarded();
    const int now = onlyOne(connections(root).toDaemon);
    EXPECT_NE(now, -1);
    EXPECT_NE(now, old);
    EXPECT_EQ(harness::openDescriptorCount(), descriptors);

    // And the new connection is kept.
    harness::resetCounts();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    EXPECT_EQ(onlyOne(connections(root).toDaemon), now);
    expectForwarded();
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);
}

// A daemon gone for good (or a session process in a chroot, which cannot
// reach its path): the lost connection is kept, as a failed write leaves it;
// each record is reported lost and each event still forwarded, with a
// result of 0, and the connection is opened anew once the path answers.
TEST_F(RecordWrite, WithTheDaemonsPathUnreachableTheLostConnectionIsKeptAndEventsForwarded) {
    const int old = openWithOneEvent();
    ASSERT_NE(old, -1);
    daemon.close();
    const int descriptors = harness::openDescriptorCount();

    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        harness::clearSyslog();
        EXPECT_EQ(logEvent(), 0);
        auto record = onlyRecord();
        ASSERT_TRUE(record.has_value()) << harness::syslogDump();
        EXPECT_EQ(record->level, LOG_ERR);
        EXPECT_EQ(record->text, kWriteFailed);
        expectForwarded();
        EXPECT_EQ(harness::openDescriptorCount(), descriptors);
    }
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);

    daemon.rebind();
    harness::clearSyslog();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(daemon.receiveAll().empty());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    expectForwarded();
    EXPECT_NE(onlyOne(connections(root).toDaemon), -1);
    // The daemon's own socket is back beside the library's one connection.
    EXPECT_EQ(harness::openDescriptorCount(), descriptors + 1);
}

TEST_F(RecordWrite, AFailedWriteIsReportedAndTheSameConnectionIsUsedNextTime) {
    const int datagram = openWithOneEvent();
    ASSERT_NE(datagram, -1);
    harness::failCall(Call::Write, {.nth = 1, .err = EIO});

    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(harness::faultsInjected(Call::Write), 1);
    auto record = onlyRecord();
    ASSERT_TRUE(record.has_value()) << harness::syslogDump();
    EXPECT_EQ(record->level, LOG_ERR);
    EXPECT_EQ(record->text, kWriteFailed);
    expectForwarded();
    // No new connection for a write that failed for another reason.
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);

    harness::clearSyslog();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(onlyOne(connections(root).toDaemon), datagram);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    expectForwarded();
}

// An interrupted write, on the first write or on the retry after a refusal,
// is written again: one record, no message.
struct Interruption {
    const char *name;
    bool daemonRestarted;  // the first write is refused, the retry interrupted
};
void PrintTo(const Interruption &v, std::ostream *os) { *os << v.name; }

class InterruptedWrite : public RecordWrite, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedWrite, IsWrittenAgain) {
    const Interruption &i = GetParam();
    openWithOneEvent();
    if (i.daemonRestarted)
        daemon.rebind();
    harness::failCall(Call::Write, {.nth = i.daemonRestarted ? 2 : 1, .err = EINTR});

    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(harness::faultsInjected(Call::Write), 1);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(daemon.receiveAll().empty());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    expectForwarded();
}

INSTANTIATE_TEST_SUITE_P(Writes, InterruptedWrite,
                         ::testing::Values(Interruption{"FirstWrite", false},
                                           Interruption{"RetryAfterARefusal", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ftp

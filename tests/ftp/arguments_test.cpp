// Rejected events: reported, and nothing else happens, not even the SIGPIPE
// action's swap.
#include "ftp_support.h"
#include "harness/with_peers.h"

#include "harness/rejected_arguments.h"

namespace ftp {
namespace {

// Runs the shared table of rejected arguments through the FTP entry in two states: before any
// connection exists, and after a good event has opened both. The first state shows that a refusal
// opens nothing, the second that it neither closes nor replaces what is open. Captured records and
// call counts are cleared right before the calls they judge. The last test sets the final argument
// instead, and there unusable values no longer cause a refusal.
class Arguments : public harness::WithPeers<FtpTest> {};

TEST_F(Arguments, ARejectedEventIsReportedAndTouchesNothing) {
    for (const harness::RejectedArguments &c : harness::kRejectedArguments) {
        SCOPED_TRACE(c.name);
        harness::clearSyslog();
        harness::resetCounts();

        EXPECT_EQ(KOVALogFTPXferLog(c.ip, c.user, c.event, 1024, c.path, 0, 0), -1);

        // onlyRecord() gives nullopt unless exactly one record was captured, so a refusal reported
        // twice fails here just as a silent one does.
        auto record = onlyRecord();
        ASSERT_TRUE(record.has_value()) << harness::syslogDump();
        EXPECT_EQ(record->level, LOG_ERR);
        EXPECT_EQ(record->caller, Caller::Kovalog);
        EXPECT_TRUE(lineOf(record->text, "Bad parameter.").has_value()) << record->text;

        EXPECT_EQ(harness::callCount(Call::Sigaction, Caller::Kovalog), 0);
        EXPECT_EQ(socketWork(), 0);
    }
    const Connections open = connections(root);
    EXPECT_TRUE(open.toDaemon.empty());
    EXPECT_TRUE(open.toSyslog.empty());
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);
    EXPECT_EQ(syslogd.connectionsAccepted(), 0);
}

TEST_F(Arguments, ARejectedEventLeavesOpenConnectionsAsTheyWere) {
    // The good event's record and message are taken off both peers here, so what they deliver
    // after the loop can only come from the closing event.
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    ASSERT_EQ(daemon.receive(), kRecord);
    ASSERT_TRUE(syslogd.nextMessage().has_value());
    const Connections before = connections(root);
    harness::resetCounts();

    for (const harness::RejectedArguments &c : harness::kRejectedArguments)
        EXPECT_EQ(KOVALogFTPXferLog(c.ip, c.user, c.event, 1024, c.path, 0, 0), -1) << c.name;

    EXPECT_EQ(socketWork(), 0);
    EXPECT_EQ(harness::callCount(Call::Sigaction, Caller::Kovalog), 0);
    const Connections after = connections(root);
    EXPECT_EQ(after.toDaemon, before.toDaemon);
    EXPECT_EQ(after.toSyslog, before.toSyslog);
    // A good event must still pass after the refusals, and the accept count of 1 below shows it
    // went out on the stream opened first.
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(syslogd.nextMessage().has_value());
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);
}

// With connectOnly set the texts are not read, so a bad address is no
// reason to refuse either.
TEST_F(Arguments, ConnectOnlyReadsNoArgument) {
    EXPECT_EQ(KOVALogFTPXferLog("not an address", nullptr, nullptr, 7, nullptr, 3, 1), 0)
        << harness::syslogDump();
    EXPECT_EQ(harness::countMessages(-1, "Bad parameter."), 0);
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);
}

}  // namespace
}  // namespace ftp

// The harness against the shipped library: calls made inside libkovalog are
// attributed to it, fail on demand, and its diagnostics are captured.
#include "harness/harness.h"
#include "kovalog.h"

#include <syslog.h>

namespace {

using harness::Call;
using harness::Caller;

// RootedTest supplies root, whose socket paths the fake daemons below bind.
class WithLibrary : public harness::RootedTest {};

TEST_F(WithLibrary, AttributesTheLibrarysSocketCalls) {
    // The receiver has to be bound before the library connects, or the connect would find no
    // socket at the path.
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    int fd = KOVALogSocketOpen();
    ASSERT_GE(fd, 0) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);
    // The socket was opened inside the library, so nothing may be booked on the test that called
    // it.
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Test), 0);
    EXPECT_EQ(KOVALogSocketClose(fd), 0);
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 1);
}

TEST_F(WithLibrary, FailsTheLibrarysCallAndCapturesWhatItLogs) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::failCall(Call::Socket, {.nth = 1, .err = EMFILE, .onlyFrom = Caller::Kovalog});
    EXPECT_EQ(KOVALogSocketOpen(), -1);
    EXPECT_EQ(harness::faultsInjected(Call::Socket), 1);
    auto records = harness::syslogRecords();
    ASSERT_FALSE(records.empty());
    // The last record is the one checked, so the library may log others before it.
    EXPECT_EQ(records.back().level, LOG_INFO);
    EXPECT_EQ(records.back().caller, Caller::Kovalog);
}

TEST_F(WithLibrary, ReceivesWhatTheLibrarySends) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    std::string record = harness::record(4, "10.0.0.7", "u1", "e1", 1024, "/a/b", 0);
    ASSERT_EQ(XferLogSend(record.data(), record.size()), 0) << harness::syslogDump();
    // The receiver must get exactly the buffer that was passed in, with no byte added or dropped.
    EXPECT_EQ(daemon.receive(), record);
}

TEST_F(WithLibrary, ListensToWhatTheLibraryForwards) {
    harness::SyslogListener syslogd(root.syslogSocketPath());
    // The configuration is written before the first SyslogSend, so that the library finds it when
    // it forwards. With "ietf" the message must parse as form 2, hence version 1 below.
    root.writeClientConf("server_format=\"ietf\"\n");
    ASSERT_EQ(SyslogSend("10.0.0.7", "u1", "write", 1024, "/a/b", 0, 4), 0)
        << harness::syslogDump();
    auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw.has_value());
    auto m = harness::parseSyslog(*raw);
    // A message that doesn't parse is shown raw together with the parser's error.
    ASSERT_TRUE(m.ok) << m.error << ": " << *raw;
    // 14 is facility 1 (user) * 8 + severity 6 (info).
    EXPECT_EQ(m.pri, 14);
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.appName, "DavGate");
}

}  // namespace

// The channel's failures that no real daemon gives on demand, made by failing
// the library's own calls: what is logged, at which level, what the call
// returns and what stays cached for the next one.
#include "core_support.h"
#include "harness/with_peers.h"

#include <unistd.h>

namespace core {
namespace {

// A daemon and a syslog daemon, one event already through, so that a
// connection is cached; restart() then makes its next write refused.
class Channel : public harness::WithPeers<CoreTest> {
protected:
    void SetUp() override {
        ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
        ASSERT_EQ(daemon.receive(), kRecord);
        ASSERT_TRUE(forwarded());
        cached = cachedSocket(root);
        ASSERT_NE(cached, -1);
        harness::clearSyslog();
        harness::resetCounts();
    }

    void restart() {
        daemon.rebind();
        harness::resetCounts();
    }

    bool forwarded(std::chrono::milliseconds timeout = 2s) {
        auto raw = syslogd.nextMessage(timeout);
        return raw.has_value() && raw->find("Event: e1, Path: /a/b") != std::string::npos;
    }

    // The next send goes out on a connection opened for it.
    void expectNextSendOpensANewConnection() {
        harness::resetFaults();
        expectSendOpensANewConnection(daemon);
    }

    // The next send goes out on the connection cached now.
    void expectNextSendReusesTheConnection() {
        harness::resetFaults();
        harness::resetCounts();
        harness::clearSyslog();
        EXPECT_EQ(sendRecord(kRecord), 0);
        EXPECT_EQ(daemon.receive(), kRecord);
        EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
        EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    }

    int cached = -1;
};

TEST_F(Channel, AFailedCloseAfterARefusedWriteFailsTheEventAndDropsTheConnection) {
    restart();
    harness::failCall(Call::Close, {.nth = 1, .err = EIO});

    EXPECT_EQ(logEvent(), -1);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    const std::string closeFailed =
        "Failed to close socket (" + std::to_string(cached) + ") (" + errorText(EIO) + ")";
    EXPECT_TRUE(lineOf(records[0].text, closeFailed).has_value()) << records[0].text;
    EXPECT_EQ(harness::faultsInjected(Call::Close), 1);
    // No reopen, no retry, no forwarding.
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_FALSE(forwarded(200ms));
    EXPECT_TRUE(daemonConnections(root).empty());

    expectNextSendOpensANewConnection();
}

struct ReopenFault {
    const char *name;
    Call call;
    int err;
    std::string cause;  // KOVALogSocketOpen's message
};

void PrintTo(const ReopenFault &v, std::ostream *os) { *os << v.name; }

class FailedReopen : public Channel, public ::testing::WithParamInterface<ReopenFault> {};

TEST_P(FailedReopen, FailsTheEventAndCachesNothing) {
    const ReopenFault &f = GetParam();
    restart();
    harness::failCall(f.call, {.nth = 1, .err = f.err});

    EXPECT_EQ(logEvent(), -1);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 2u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[0].text, f.cause).has_value()) << records[0].text;
    EXPECT_EQ(records[1].level, LOG_ERR);
    EXPECT_TRUE(lineOf(records[1].text, kOpenFailed).has_value()) << records[1].text;
    EXPECT_EQ(harness::faultsInjected(f.call), 1);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_FALSE(forwarded(200ms));
    EXPECT_TRUE(daemonConnections(root).empty());

    // Nothing is cached now, so this is a first open, failing with the same
    // two messages and sending nothing.
    harness::clearSyslog();
    harness::failCall(f.call, {.nth = 1, .err = f.err});
    EXPECT_EQ(sendRecord(kRecord), -1);
    records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 2u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[0].text, f.cause).has_value()) << records[0].text;
    EXPECT_EQ(records[1].level, LOG_ERR);
    EXPECT_TRUE(lineOf(records[1].text, kOpenFailed).has_value()) << records[1].text;
    EXPECT_EQ(harness::faultsInjected(f.call), 2);
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_TRUE(daemonConnections(root).empty());

    expectNextSendOpensANewConnection();
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedReopen,
                         ::testing::Values(ReopenFault{"SocketFails", Call::Socket, EMFILE,
                                                       "failed to connect socket.(" +
                                                           errorText(EMFILE) + ")"},
                                           ReopenFault{"ConnectFails", Call::Connect, EACCES,
                                                       "Failed to connect to /var/run/kovalogd (" +
                                                           errorText(EACCES) + ")"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Channel, AFailedRetryIsLoggedWithoutPrefixAndTheEventStillSucceeds) {
    restart();
    // The first write is the real, refused one; the retry fails.
    harness::failCall(Call::Write, {.nth = 2, .err = EIO});

    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(logged(), (std::vector<Logged>{{LOG_ERR, "Fail to write log to kovalogd socket"}}));
    EXPECT_EQ(harness::faultsInjected(Call::Write), 1);
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 2);
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_TRUE(forwarded());
    EXPECT_EQ(daemonConnections(root).size(), 1u);

    expectNextSendReusesTheConnection();
}

// The connection opened anew is lost in its turn before the retry (the
// daemon went again): no daemon got the record, so the call fails, says so,
// and forwards nothing.
TEST_F(Channel, ARetryThatFindsTheNewConnectionLostFailsTheEvent) {
    restart();
    harness::failCall(Call::Write, {.nth = 2, .err = ECONNREFUSED});

    EXPECT_EQ(logEvent(), -1);

    EXPECT_EQ(logged(), (std::vector<Logged>{{LOG_ERR, "Fail to write log to kovalogd socket"}}));
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 2);
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_FALSE(forwarded(200ms));
}

// An interrupted write, on the first write or on the retry after a refusal,
// is written again: one record, no message.
struct Interruption {
    const char *name;
    bool daemonRestarted;  // the first write is refused, the retry interrupted
    int writes;            // the library's writes, the interrupted one included
};
void PrintTo(const Interruption &v, std::ostream *os) { *os << v.name; }

class InterruptedWrite : public Channel, public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedWrite, IsWrittenAgain) {
    const Interruption &i = GetParam();
    if (i.daemonRestarted)
        restart();
    harness::failCall(Call::Write, {.nth = i.daemonRestarted ? 2 : 1, .err = EINTR});

    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(harness::faultsInjected(Call::Write), 1);
    EXPECT_EQ(daemon.receiveAll(), std::vector<std::string>{kRecord});
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), i.writes);
    EXPECT_TRUE(forwarded());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    if (i.daemonRestarted) {
        expectNextSendReusesTheConnection();
    } else {
        EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);  // the forwarding's
        EXPECT_EQ(cachedSocket(root), cached);
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, InterruptedWrite,
                         ::testing::Values(Interruption{"FirstWrite", false, 2},
                                           Interruption{"RetryAfterARefusal", true, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each way a write finds the connection lost: it is closed, one new one is
// opened and the record goes out once on it, silently; the call succeeds.
class LostConnection : public Channel, public ::testing::WithParamInterface<int> {};

TEST_P(LostConnection, IsReopenedOnceAndTheRecordGoesOutOnTheNewOne) {
    harness::failCall(Call::Write, {.nth = 1, .err = GetParam()});

    EXPECT_EQ(logEvent(), 0);

    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 2);  // and the forwarding's
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 2);
    EXPECT_TRUE(forwarded());
    expectNextSendReusesTheConnection();
}

INSTANTIATE_TEST_SUITE_P(Errors, LostConnection,
                         ::testing::Values(ECONNREFUSED, ECONNRESET, ENOTCONN, EPIPE),
                         [](const auto &info) { return std::string(strerrorname_np(info.param)); });

// A write that fails for another reason than a refusal: the record is lost,
// the event still counts and is forwarded, the connection stays, and the
// host's log says what happened.
class OtherWriteError : public Channel, public ::testing::WithParamInterface<int> {};

TEST_P(OtherWriteError, IsReportedAndTheEventStillSucceeds) {
    const int err = GetParam();
    harness::failCall(Call::Write, {.nth = 1, .err = err});

    EXPECT_EQ(logEvent(), 0);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_ERR);
    EXPECT_TRUE(
        lineOf(records[0].text, "Fail to write log to kovalogd socket (" + errorText(err) + ")"))
        << records[0].text;
    EXPECT_EQ(harness::callCount(Call::Write, Caller::Kovalog), 1);
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 1);  // the forwarding's
    EXPECT_TRUE(daemon.receiveAll(100ms).empty());
    EXPECT_TRUE(forwarded());
    EXPECT_EQ(cachedSocket(root), cached);

    expectNextSendReusesTheConnection();
}

INSTANTIATE_TEST_SUITE_P(Errors, OtherWriteError, ::testing::Values(EIO, ENOBUFS, EAGAIN, EMSGSIZE),
                         [](const auto &info) { return std::string(strerrorname_np(info.param)); });

// ---- The two helpers called directly -------------------------------------------

TEST_F(CoreTest, OpenReportsAFailedSocketCallAtInfo) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    harness::failCall(Call::Socket, {.nth = 1, .err = ENFILE});
    EXPECT_EQ(KOVALogSocketOpen(), -1);
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 0);
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[0].text, "failed to connect socket.(" + errorText(ENFILE) + ")"))
        << records[0].text;
}

TEST_F(CoreTest, OpenReportsAMissingDaemonAtInfoAndClosesTheSocket) {
    const int descriptors = harness::openDescriptorCount();
    EXPECT_EQ(KOVALogSocketOpen(), -1);
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 1);
    EXPECT_EQ(harness::openDescriptorCount(), descriptors);
    EXPECT_EQ(logged().size(), 1u) << harness::syslogDump();
    EXPECT_EQ(harness::syslogRecords()[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(harness::syslogRecords()[0].text, kNoDaemon)) << harness::syslogDump();
}

// The caller owns what the open gives; the library's cache is not touched.
TEST_F(CoreTest, OpenGivesTheCallerAConnectionOfItsOwn) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    const int fd = KOVALogSocketOpen();
    ASSERT_GE(fd, 0) << harness::syslogDump();
    EXPECT_EQ(daemonConnections(root), std::vector<int>{fd});
    ASSERT_EQ(harness::sys::write(fd, "x", 1), 1);
    EXPECT_EQ(daemon.receive(), "x");

    harness::resetCounts();
    ASSERT_EQ(sendRecord(kRecord), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(KOVALogSocketClose(fd), 0);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(CoreTest, CloseOfANegativeDescriptorFailsSilently) {
    for (int fd : {-1, -2, -2147483647 - 1}) {
        EXPECT_EQ(KOVALogSocketClose(fd), -1) << fd;
    }
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 0);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(CoreTest, CloseReportsAFailedCloseAtInfo) {
    // A descriptor that is not open: the real close fails.
    const int fd = harness::sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(harness::sys::close(fd), 0);
    EXPECT_EQ(KOVALogSocketClose(fd), -1);

    // An injected failure (the descriptor is closed all the same).
    const int other = harness::sys::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    harness::failCall(Call::Close, {.nth = 1, .err = EIO});
    EXPECT_EQ(KOVALogSocketClose(other), -1);

    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 2u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[0].text, "Failed to close socket (" + std::to_string(fd) + ") (" +
                                            errorText(EBADF) + ")"))
        << records[0].text;
    EXPECT_EQ(records[1].level, LOG_INFO);
    EXPECT_TRUE(lineOf(records[1].text, "Failed to close socket (" + std::to_string(other) + ") (" +
                                            errorText(EIO) + ")"))
        << records[1].text;
}

}  // namespace
}  // namespace core

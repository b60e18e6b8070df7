// The entry's own SIGPIPE handler: a syslog daemon that drops its end costs
// the stream connection (opened again by the next call), never the datagram
// one (a datagram write raises no SIGPIPE) and never the host, whose SIGPIPE
// action is back after every call.
#include "ftp_support.h"
#include "harness/with_peers.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <functional>
#include <ostream>

namespace ftp {
namespace {

class Sigpipe : public harness::WithPeers<FtpTest> {
protected:
    // One event through, then the syslog daemon closes the connection it
    // was read from: the next write on it raises SIGPIPE.
    void logThenDropSyslog() {
        ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
        ASSERT_EQ(daemon.receive(), kRecord);
        ASSERT_TRUE(syslogd.nextMessage().has_value());
        syslogd.closeClients();
    }
};

TEST_F(Sigpipe, ADroppedSyslogConnectionClosesTheStreamOnlyAndTheCallStillSucceeds) {
    logThenDropSyslog();
    const int datagram = onlyOne(connections(root).toDaemon);
    harness::clearSyslog();

    EXPECT_EQ(logEvent(), 0);

    // The record went out before the forwarding failed.
    EXPECT_EQ(daemon.receive(), kRecord);
    auto record = onlyRecord();
    ASSERT_TRUE(record.has_value()) << harness::syslogDump();
    EXPECT_EQ(record->level, LOG_ERR);
    EXPECT_EQ(record->text, "Fail to write socket");
    const Connections open = connections(root);
    EXPECT_EQ(open.toDaemon, std::vector<int>{datagram});
    EXPECT_TRUE(open.toSyslog.empty());
}

TEST_F(Sigpipe, TheNextCallOpensTheStreamAgainOnly) {
    logThenDropSyslog();
    ASSERT_EQ(logEvent(), 0);
    ASSERT_EQ(daemon.receive(), kRecord);
    harness::clearSyslog();
    harness::resetCounts();

    // Only the stream is gone: the one connect is to syslog.
    harness::failCall(Call::Connect, {.nth = 1, .err = ECONNREFUSED});
    EXPECT_EQ(logEvent(), -1);
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);
    auto record = onlyRecord();
    ASSERT_TRUE(record.has_value()) << harness::syslogDump();
    EXPECT_EQ(record->text, "Error connecting to target server: " + errorText(ECONNREFUSED) + "\n");

    harness::resetFaults();
    harness::resetCounts();
    harness::clearSyslog();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(syslogd.nextMessage().has_value());
    EXPECT_EQ(syslogd.connectionsAccepted(), 2);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(Sigpipe, TheHandlerDropsOnlyTheFtpConnections) {
    ASSERT_EQ(KOVALogXferLog("10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 4), 0)
        << harness::syslogDump();
    ASSERT_TRUE(daemon.receive().has_value());
    ASSERT_TRUE(syslogd.nextMessage().has_value());
    const int core = onlyOne(connections(root).toDaemon);
    ASSERT_NE(core, -1);

    logThenDropSyslog();
    ASSERT_EQ(logEvent(), 0);
    ASSERT_EQ(daemon.receive(), kRecord);

    const std::vector<int> toDaemon = connections(root).toDaemon;
    EXPECT_EQ(toDaemon.size(), 2u);
    EXPECT_NE(std::find(toDaemon.begin(), toDaemon.end(), core), toDaemon.end());
    harness::resetCounts();
    EXPECT_EQ(KOVALogXferLog("10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 4), 0);
    EXPECT_EQ(daemon.receive(), harness::record(4, "10.0.0.7", "u1", "e1", 1024, "/a/b", 0));
    // Only the per-event syslog connection: the core's own socket is kept.
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
}

// ---- A caller's thread that keeps SIGPIPE blocked ----------------------------

class BlockedSigpipe : public Sigpipe {
protected:
    sigset_t pipe{};
    sigset_t previous{};
    void SetUp() override {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &previous), 0);
    }
    void TearDown() override {
        const timespec noWait{};
        while (sigtimedwait(&pipe, nullptr, &noWait) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    bool sigpipePending() const {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }
};

// The handler never runs then: the library takes its own SIGPIPE, so the
// host is not left one to die of, and the broken stream is not kept.
TEST_F(BlockedSigpipe, TheLibrarysOwnSigpipeDropsTheStreamAndIsNotLeftPending) {
    logThenDropSyslog();
    const int datagram = onlyOne(connections(root).toDaemon);
    harness::clearSyslog();

    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 1) << harness::syslogDump();
    EXPECT_FALSE(sigpipePending());
    EXPECT_EQ(connections(root).toDaemon, std::vector<int>{datagram});
    EXPECT_TRUE(connections(root).toSyslog.empty());

    harness::clearSyslog();
    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(syslogd.nextMessage().has_value());
    EXPECT_EQ(syslogd.connectionsAccepted(), 2);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(BlockedSigpipe, ASigpipeAlreadyPendingStaysTheHosts) {
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    ASSERT_EQ(daemon.receive(), kRecord);
    ASSERT_EQ(raise(SIGPIPE), 0);

    EXPECT_EQ(logEvent(), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_TRUE(sigpipePending());
    EXPECT_NE(onlyOne(connections(root).toSyslog), -1);
    EXPECT_EQ(syslogd.allMessages().size(), 2u);
}

// ---- The host's action around every kind of call ----------------------------

volatile sig_atomic_t hostHandlerRuns = 0;
void hostHandler(int) { hostHandlerRuns = hostHandlerRuns + 1; }

enum class HostAction { Ignore, Handler, Default };

const char *nameOf(HostAction action) {
    switch (action) {
    case HostAction::Ignore:
        return "Ignored";
    case HostAction::Handler:
        return "Handler";
    default:
        return "Default";
    }
}
void PrintTo(HostAction action, std::ostream *out) { *out << nameOf(action); }

class HostSigpipeAction : public Sigpipe, public ::testing::WithParamInterface<HostAction> {
protected:
    struct sigaction host {};

    void SetUp() override {
        hostHandlerRuns = 0;
        struct sigaction action {};
        action.sa_handler = GetParam() == HostAction::Ignore    ? SIG_IGN
                            : GetParam() == HostAction::Handler ? hostHandler
                                                                : SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGUSR1);
        action.sa_flags = GetParam() == HostAction::Handler ? SA_RESTART : 0;
        ASSERT_EQ(sigaction(SIGPIPE, &action, nullptr), 0);
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &host), 0);
    }
    void TearDown() override {
        struct sigaction restore {};
        restore.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &restore, nullptr);
    }

    void expectHostActionInForce() const {
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, host.sa_handler);
        EXPECT_EQ(now.sa_flags, host.sa_flags);
        EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&now.sa_mask, SIGPIPE), sigismember(&host.sa_mask, SIGPIPE));
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, HostSigpipeAction,
                         ::testing::Values(HostAction::Ignore, HostAction::Handler,
                                           HostAction::Default),
                         [](const auto &info) { return std::string(nameOf(info.param)); });

TEST_P(HostSigpipeAction, IsBackAfterEveryCallAndNeverSeesTheLibrarysOwnSigpipe) {
    struct Step {
        const char *name;
        std::function<int()> call;
        int result;
    };
    const std::vector<Step> steps = {
        {"rejected", [] { return logEvent("files.example.com"); }, -1},
        {"log daemon gone",
         [&] {
             daemon.close();
             return logEvent();
         },
         -1},
        {"connect only",
         [&] {
             daemon.rebind();
             return connectOnly();
         },
         0},
        {"event", [&] { return logEvent(); }, 0},
        {"connect only with both open", [] { return connectOnly(); }, 0},
        {"syslog dropped meanwhile",
         [&] {
             if (!daemon.receive().has_value() || !syslogd.nextMessage().has_value())
                 return -2;
             syslogd.closeClients();
             return logEvent();
         },
         0},
        {"reopening both", [] { return logEvent(); }, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.call(), step.result) << harness::syslogDump();
        expectHostActionInForce();
    }
    // The dropped connection did raise SIGPIPE, and the library took it.
    EXPECT_EQ(harness::countMessages(LOG_ERR, "Fail to write socket"), 1) << harness::syslogDump();
    EXPECT_EQ(hostHandlerRuns, 0);
    EXPECT_EQ(daemon.receiveAll().size(), 2u);

    // Between calls a SIGPIPE is the host's again.
    if (GetParam() != HostAction::Default) {
        ASSERT_EQ(raise(SIGPIPE), 0);
        EXPECT_EQ(hostHandlerRuns, GetParam() == HostAction::Handler ? 1 : 0);
        EXPECT_FALSE(connections(root).toDaemon.empty());
    }
}

// ---- The handler itself -------------------------------------------------------

// FtpSigPipe is not exported: it is taken from the action in force while a
// call waits in its record write (the daemon's queue full), and called the
// way the kernel would, between a host's failed call and its look at errno.
// Run while the call is inside and outside any stream write: the signal is
// not the library's, so it goes to the host's action (the default here
// would end the process: an ignored SIGPIPE stands in for it), and nothing
// is dropped.
TEST_F(Sigpipe, TheHandlerKeepsErrnoAndDropsNothing) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, nullptr), 0);
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    ASSERT_EQ(daemon.receive(), kRecord);
    ASSERT_TRUE(syslogd.nextMessage().has_value());
    const int filler = daemon.fillQueue();
    ASSERT_GE(filler, 0);

    std::atomic<int> result{-2};
    std::thread caller([&] { result = logEvent(); });
    struct sigaction during {};
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
        sigaction(SIGPIPE, nullptr, &during);
        if (during.sa_handler != SIG_IGN)
            break;
    }
    ASSERT_NE(during.sa_handler, SIG_DFL) << "the call never installed its handler";
    ASSERT_NE(during.sa_handler, SIG_IGN);

    for (const int error : {EDOM, EBADF, 0}) {
        errno = error;
        during.sa_handler(SIGPIPE);
        EXPECT_EQ(errno, error);
    }

    daemon.receiveAll(100ms);
    caller.join();
    harness::sys::close(filler);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(connections(root).toDaemon.size(), 1u);
    EXPECT_EQ(connections(root).toSyslog.size(), 1u);
    ignore.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace
}  // namespace ftp

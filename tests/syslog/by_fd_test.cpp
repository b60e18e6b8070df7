// SyslogSendByFd borrows the caller's connection: it writes one message on
// it and never tests, shuts down or closes it, whatever happens.
#include "child_process.h"
#include "syslog_support.h"

#include <signal.h>

namespace {

using namespace syslogtest;

// Connects a client to a running listener before the test body starts. The configuration is
// written after that connection is made but before any event is sent.
class ByFd : public harness::RootedTest {
protected:
    ByFd() { root.writeClientConf("server_format=ietf\n"); }
    ~ByFd() override {
        if (fd >= 0)
            harness::sys::close(fd);
    }

    // Must stay declared before fd: members are initialised in this order, and the connection
    // needs the listener.
    harness::SyslogListener syslogd{root.syslogSocketPath()};
    int fd = connectStream(root.syslogSocketPath());
};

TEST_F(ByFd, WritesEachEventOnTheCallersConnectionAndLeavesItOpen) {
    ASSERT_GE(fd, 0);
    for (int protocol : {1, 4, 7}) {
        Event e;
        e.protocol = protocol;
        EXPECT_EQ(sendByFd(fd, e), 0) << harness::syslogDump();
        EXPECT_TRUE(isOpen(fd));
    }
    const auto messages = syslogd.allMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(harness::parseSyslog(messages[0]).appName, "FtpGate");
    EXPECT_EQ(harness::parseSyslog(messages[2]).param("kovatype"), "TftpGate");
    // One connection, still open, shows that all three events travelled on the caller's
    // descriptor.
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);
    EXPECT_EQ(syslogd.openConnections(), 1);
    for (Call c : {Call::Socket, Call::Connect, Call::Shutdown, Call::Close})
        EXPECT_EQ(harness::callCount(c, Caller::Kovalog), 0) << harness::callName(c);
    EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
}

TEST_F(ByFd, PeerThatClosedGivesWriteFailureAndTheDescriptorStaysOpen) {
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendByFd(fd, Event{}), 0);
    // Once its message has arrived, the listener has surely accepted the connection, so
    // closeClients has something to close.
    ASSERT_TRUE(syslogd.nextMessage());
    syslogd.closeClients();

    // The caller's own SIGPIPE policy applies; this host ignores it.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    // Drops what the first send left behind, so the checks below see the failed one alone.
    harness::clearSyslog();
    harness::resetCounts();
    EXPECT_EQ(sendByFd(fd, Event{}), -1);
    sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_TRUE(loggedOnly("Fail to write socket"));
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(harness::callCount(Call::Shutdown, Caller::Kovalog), 0);
    EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 0);
    EXPECT_EQ(harness::liveBlocks(), 0);
}

// No peer thread runs here, so a fork copies no lock held by another thread.
class ByFdAlone : public harness::RootedTest {
protected:
    ByFdAlone() { root.writeClientConf("server_format=ietf\n"); }
};

TEST_F(ByFdAlone, InvalidDescriptorIsTheWritersFailure) {
    // Fails with the same log line as a broken connection, with no separate message for a bad
    // descriptor.
    EXPECT_EQ(sendByFd(-1, Event{}), -1);
    EXPECT_TRUE(loggedOnly("Fail to write socket"));
    EXPECT_EQ(harness::liveBlocks(), 0);
}

// The caller's connection raises the caller's SIGPIPE: the FTP entry learns
// from its own handler that the connection broke.
TEST_F(ByFdAlone, LeavesSigpipeToTheCaller) {
    struct Case {
        const char *name;
        bool handled;
    };
    for (const auto &c : {Case{"default action", false}, Case{"handler", true}}) {
        SCOPED_TRACE(c.name);
        // Needs a process of its own, because the default action ends it and the wait status is
        // then the only evidence.
        const int status = runInChild([&] {
            static volatile sig_atomic_t raised = 0;
            struct sigaction action {};
            // The plus turns the lambda into a plain function pointer, giving both branches one
            // type. It can use raised without a capture because that is static.
            action.sa_handler = c.handled ? +[](int) { raised = raised + 1; } : SIG_DFL;
            sigaction(SIGPIPE, &action, nullptr);
            sigset_t none;
            sigemptyset(&none);
            // With SIGPIPE blocked by an inherited mask, the signal would stay pending and neither
            // the handler nor the default action would run.
            sigprocmask(SIG_SETMASK, &none, nullptr);

            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return 3;
            // With the peer gone before the send, the very first write breaks.
            harness::sys::close(pair[1]);
            ChildChecks check;
            check.expect(sendByFd(pair[0], Event{}) == -1, "result not -1");
            check.expect(raised == 1, "handler ran " + std::to_string(raised) + " times");
            check.expect(loggedOnly("Fail to write socket"), harness::syslogDump());
            check.expect(isOpen(pair[0]), "descriptor closed");
            return check.exitCode();
        });
        // Under the default action sendByFd does not return, so the child's checks are not reached
        // and death by SIGPIPE is the expected result.
        if (c.handled)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
                << describeStatus(status);
    }
}

}  // namespace

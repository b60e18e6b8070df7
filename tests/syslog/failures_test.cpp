// Each way a forward can fail: what is logged, what the call returns, and
// that nothing is left behind (no descriptor, no heap block).
#include "syslog_support.h"

#include <functional>

namespace {

using namespace syslogtest;

// Runs each failure against a listener on the test's own socket path, with faults injected through
// the harness.
class Failure : public harness::RootedTest {
protected:
    // Can use root because the base class is constructed before this member.
    harness::SyslogListener syslogd{root.syslogSocketPath()};

    void useIetf() { root.writeClientConf("server_format=ietf\n"); }

    // Limits the log and call counts checked afterwards to the call that follows. Faults are not
    // touched here; tests clear them with resetFaults.
    void startCall() {
        harness::clearSyslog();
        harness::resetCounts();
    }
    // Nothing new reached the listener.
    void expectNothingSent() { EXPECT_TRUE(syslogd.allMessages(100ms).empty()); }
    // Once the listener has closed its end of every connection the library
    // closed, and less the listener's own: an exact count of the process's.
    int descriptors() {
        syslogd.settle();
        return descriptorsBesides(root.syslogSocketPath());
    }
};

// The negative values would pass a check of the upper bound alone.
const std::vector<int> kBadProtocols = {0, 8, -1, 100, INT32_MIN};

TEST_F(Failure, ProtocolOutsideTheTableSendsNothing) {
    // Opened once for the rows that send by descriptor; the refused calls must leave it usable.
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    for (const char *conf : {"server_format=bsd\n", "server_format=ietf\n"}) {
        root.writeClientConf(conf);
        for (int protocol : kBadProtocols) {
            for (bool byFd : {false, true}) {
                SCOPED_TRACE(std::string(conf) + std::to_string(protocol) + (byFd ? " by fd" : ""));
                Event e;
                e.protocol = protocol;
                startCall();
                EXPECT_EQ(byFd ? sendByFd(fd, e) : send(e), -1);
                EXPECT_TRUE(loggedOnly(unitPrefixed(R"(TagGet get error\.)")));
                EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
                // No allocation even in the IETF form: the protocol is refused before the element
                // is built.
                EXPECT_EQ(harness::callCount(Call::Malloc, Caller::Kovalog), 0);
                EXPECT_EQ(harness::callCount(Call::Writev, Caller::Kovasdk), 0);
                EXPECT_EQ(harness::liveBlocks(), 0);
                EXPECT_TRUE(isOpen(fd));
            }
        }
    }
    // One look after all 20 calls (2 formats, 5 protocols, 2 ways to send) finds a message from
    // any of them.
    expectNothingSent();
    harness::sys::close(fd);
}

TEST_F(Failure, HostNameFailureSendsNothing) {
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    for (const char *conf : {"server_format=bsd\n", "server_format=ietf\n"}) {
        root.writeClientConf(conf);
        for (bool byFd : {false, true}) {
            SCOPED_TRACE(std::string(conf) + (byFd ? " by fd" : ""));
            startCall();
            // Armed after startCall, so that the counts and the log start clean for this call.
            harness::failCall(Call::Gethostname);
            EXPECT_EQ(byFd ? sendByFd(fd, Event{}) : send(Event{}), -1);
            // Proves that the fault was met; otherwise -1 could have another cause.
            EXPECT_EQ(harness::faultsInjected(Call::Gethostname), 1);
            EXPECT_TRUE(loggedOnly(unitPrefixed(R"(gethostname get error\.)")));
            EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
            EXPECT_EQ(harness::callCount(Call::Malloc, Caller::Kovalog), 0);
            EXPECT_EQ(harness::liveBlocks(), 0);
            // Keeps this fault from reaching the next row.
            harness::resetFaults();
        }
    }
    expectNothingSent();
    harness::sys::close(fd);
}

// Without memory for the element, the message still goes out, with no
// structured data.
TEST_F(Failure, NoMemoryForTheElementStillSendsTheMessage) {
    useIetf();
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    for (bool byFd : {false, true}) {
        SCOPED_TRACE(byFd ? "by fd" : "");
        startCall();
        harness::failCall(Call::Malloc, {.nth = 1});
        // Losing the element is logged but does not count as a failure, so the result is 0.
        EXPECT_EQ(byFd ? sendByFd(fd, Event{}) : send(Event{}), 0);
        EXPECT_EQ(harness::faultsInjected(Call::Malloc), 1);
        EXPECT_TRUE(loggedOnly("Out of memory"));
        EXPECT_EQ(harness::liveBlocks(), 0);
        harness::resetFaults();
        const auto raw = syslogd.nextMessage();
        ASSERT_TRUE(raw);
        const auto m = harness::parseSyslog(*raw);
        ASSERT_TRUE(m.ok) << m.error;
        // Version 1 shows the message kept the IETF form and did not fall back to the other one.
        EXPECT_EQ(m.version, 1);
        // "-" is how the IETF form writes absent structured data.
        EXPECT_EQ(m.structuredData, "-");
        EXPECT_EQ(m.message,
                  "Event: read, Path: /share/docs/a.txt, File/Folder: File, Size: 2.00 KB, "
                  "User: alice, IP: 192.0.2.7");
    }
    harness::sys::close(fd);
}

// The interface forbids a null text; the element's own check still keeps a
// null from its format and the message goes out without an element.
TEST_F(Failure, NullTextInTheIetfFormSendsNoElement) {
    // Needed because the element belongs to this form.
    useIetf();
    startCall();
    EXPECT_EQ(SyslogSend("192.0.2.7", nullptr, "read", 1, "/a", 0, 5), 0);
    EXPECT_TRUE(loggedOnly("Invalid argument"));
    // The null is caught before any memory is taken for the element.
    EXPECT_EQ(harness::callCount(Call::Malloc, Caller::Kovalog), 0);
    const auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw);
    EXPECT_EQ(harness::parseSyslog(*raw).structuredData, "-");
}

TEST_F(Failure, SocketCreationFailureIsLoggedWithItsReason) {
    useIetf();
    // Several codes show that the logged reason follows errno and is not a fixed text.
    for (int err : {EMFILE, ENFILE, ENOBUFS}) {
        SCOPED_TRACE(err);
        startCall();
        harness::failCall(Call::Socket, {.err = err});
        EXPECT_EQ(send(Event{}), -1);
        EXPECT_TRUE(
            loggedOnly(unitPrefixed("Error on creating socket: " + regexQuote(strerror(err)))));
        EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 0);
        // The element was made before the socket, and freed.
        EXPECT_EQ(harness::callCount(Call::Malloc, Caller::Kovalog), 1);
        EXPECT_EQ(harness::liveBlocks(), 0);
        harness::resetFaults();
    }
    expectNothingSent();
}

TEST_F(Failure, NothingListeningIsLoggedAndLeavesNothingOpen) {
    useIetf();
    syslogd.stop();
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int err;
    };
    // Declared outside the table because the socket must stay open while its row runs, and is
    // closed at the end.
    int stale = -1;
    // The order matters: the second row creates the socket file that the first needs to be absent.
    const std::vector<Case> cases = {
        {"no socket file", [] {}, ENOENT},
        // A socket file nobody listens on, as a crashed daemon leaves it.
        {"bound, not listening",
         [&] {
             stale = harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             // Zeroed, and filled up to one byte short of sun_path, so the path stays terminated.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, root.syslogSocketPath().c_str(),
                          sizeof address.sun_path - 1);
             // Bound without listen, so a connect finds the file but is refused with ECONNREFUSED.
             // A failed assertion leaves just this lambda, not the test.
             ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
         },
         ECONNREFUSED},
        {"denied", [] { harness::failCall(Call::Connect, {.err = EACCES}); }, EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Taken after arrange, so the stale socket counts both before and after the call.
        const int before = descriptors();
        startCall();
        EXPECT_EQ(send(Event{}), -1);
        EXPECT_TRUE(
            loggedOnly("Error connecting to target server: " + regexQuote(strerror(c.err))));
        EXPECT_EQ(descriptors(), before);
        EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);  // not retried
        EXPECT_EQ(harness::callCount(Call::Writev, Caller::Kovasdk), 0);
        EXPECT_EQ(harness::liveBlocks(), 0);
        harness::resetFaults();
    }
    // Still -1 if the socket was never made.
    if (stale >= 0)
        harness::sys::close(stale);
}

TEST_F(Failure, WriterFailureIsLoggedAndTheConnectionStillClosed) {
    useIetf();
    for (int err : {EIO, EPIPE, ECONNRESET}) {
        SCOPED_TRACE(err);
        const int before = descriptors();
        startCall();
        // Restricted to the writer's own calls, so a writev made elsewhere in the process is
        // unaffected.
        harness::failCall(Call::Writev, {.err = err, .onlyFrom = Caller::Kovasdk});
        EXPECT_EQ(send(Event{}), -1);
        EXPECT_EQ(harness::faultsInjected(Call::Writev), 1);
        EXPECT_TRUE(loggedOnly("Fail to write socket"));
        EXPECT_EQ(harness::callCount(Call::Writev, Caller::Kovasdk), 1);  // not retried
        // The library opened this connection itself, so it must end it once even though the write
        // failed.
        EXPECT_EQ(harness::callCount(Call::Shutdown, Caller::Kovalog), 1);
        EXPECT_EQ(harness::callCount(Call::Close, Caller::Kovalog), 1);
        EXPECT_EQ(descriptors(), before);
        EXPECT_EQ(harness::liveBlocks(), 0);
        harness::resetFaults();
    }
    expectNothingSent();
}

TEST_F(Failure, WriterFailureOnTheCallersDescriptorLeavesItOpen) {
    useIetf();
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    startCall();
    harness::failCall(Call::Writev, {.err = EIO, .onlyFrom = Caller::Kovasdk});
    EXPECT_EQ(sendByFd(fd, Event{}), -1);
    EXPECT_TRUE(loggedOnly("Fail to write socket"));
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(harness::liveBlocks(), 0);
    // Without this the second send could meet the fault as well.
    harness::resetFaults();
    // Not shut down either: the next event goes out on it.
    EXPECT_EQ(sendByFd(fd, Event{}), 0);
    EXPECT_TRUE(syslogd.nextMessage());
    harness::sys::close(fd);
}

TEST_F(Failure, NoDescriptorOrBlockIsLeftOverManyCallsOnAnyPath) {
    useIetf();
    struct PathCase {
        const char *name;
        int protocol;
        std::function<void()> arrange;
        // Running out of memory expects 0 like a delivery, since the message still goes out
        // without its element.
        int result;
    };
    const std::vector<PathCase> cases = {
        {"delivered", 5, [] {}, 0},
        {"bad protocol", 0, [] {}, -1},
        {"host name", 5, [] { harness::failCall(Call::Gethostname, {.persistent = true}); }, -1},
        {"no memory", 5, [] { harness::failCall(Call::Malloc, {.persistent = true}); }, 0},
        {"socket", 5, [] { harness::failCall(Call::Socket, {.persistent = true}); }, -1},
        {"connect", 5, [] { harness::failCall(Call::Connect, {.persistent = true}); }, -1},
        {"writer", 5,
         [] {
             harness::failCall(Call::Writev,
                               {.err = EIO, .persistent = true, .onlyFrom = Caller::Kovasdk});
         },
         -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Event e;
        e.protocol = c.protocol;
        const int before = descriptors();
        c.arrange();
        // A leak of one descriptor per call would show as a difference of 300. ASSERT stops at the
        // first wrong result instead of reporting hundreds.
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(send(e), c.result) << i;
        // Lifted before counting, so the checks below and the next row run without faults.
        harness::resetFaults();
        EXPECT_EQ(descriptors(), before);
        EXPECT_EQ(harness::liveBlocks(), 0);
        // Takes away what the delivered and no-memory rows sent, so it does not pile up at the
        // listener.
        syslogd.allMessages(50ms);
    }
}

}  // namespace

/*
 * Plays the library against the two fake daemons: a test connects to a datagram receiver or a
 * stream listener, writes to it, and checks what comes out at the other end. Both can run a thread
 * of their own, so the tests synchronise through receive, nextMessage or settle before they look
 * at counts. Sockets are bound under the fixture's root, and connections go through connectTo.
 */
#include "harness/datagram_receiver.h"
#include "harness/faults.h"
#include "harness/rooted_test.h"
#include "harness/syslog_listener.h"
#include "util.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

using harness::DatagramReceiver;
using harness::SyslogListener;
using selftest::connectTo;
using selftest::frame;

class Peers : public harness::RootedTest {};

// "record 0" .. "record N-1", one datagram each, on a connection of the
// test's own.
void sendNumbered(const std::string &path, int count) {
    int fd = connectTo(SOCK_DGRAM, path);
    // An ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // end the test as well.
    ASSERT_GE(fd, 0);
    for (int i = 0; i < count; ++i) {
        std::string d = "record " + std::to_string(i);
        ASSERT_EQ(::write(fd, d.data(), d.size()), static_cast<ssize_t>(d.size())) << i;
    }
    ::close(fd);
}

TEST_F(Peers, ReceiverReturnsEachDatagramsExactBytes) {
    DatagramReceiver receiver(root.daemonSocketPath());
    int fd = connectTo(SOCK_DGRAM, root.daemonSocketPath());
    ASSERT_GE(fd, 0);
    // The explicit length 17 keeps the NUL inside the literal and takes in the one that ends it,
    // so handling the data as a C string would lose bytes.
    std::string one("<4>10.0.0.7\tu1\0x", 17), two(5119, 'z');
    ASSERT_EQ(::write(fd, one.data(), one.size()), static_cast<ssize_t>(one.size()));
    ASSERT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
    ::close(fd);
    // Datagrams already queued survive the close of their sender, and each receive takes exactly
    // one.
    EXPECT_EQ(receiver.receive(), one);
    EXPECT_EQ(receiver.receive(), two);
    EXPECT_EQ(receiver.receive(std::chrono::milliseconds(50)), std::nullopt);
}

TEST_F(Peers, DrainingReceiverTakesMoreThanTheKernelQueue) {
    // true starts the drain thread. Without it the blocking writes would stall once the kernel's
    // queue is full, since nothing is received until sendNumbered returns.
    DatagramReceiver receiver(root.daemonSocketPath(), true);
    ASSERT_NO_FATAL_FAILURE(sendNumbered(root.daemonSocketPath(), 40));
    auto all = receiver.receiveAll();
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(all.front(), "record 0");
    EXPECT_EQ(all.back(), "record 39");
}

// What was sent before the call is found without any quiet time, however
// late the drain thread runs.
TEST_F(Peers, DrainingReceiverHasEverythingSentBeforeTheCall) {
    DatagramReceiver receiver(root.daemonSocketPath(), true);
    ASSERT_NO_FATAL_FAILURE(sendNumbered(root.daemonSocketPath(), 40));
    // Zero quiet time works because receive, on finding its queue empty, first waits for the drain
    // thread to make a full pass over the socket.
    EXPECT_EQ(receiver.receiveAll(std::chrono::milliseconds(0)).size(), 40u);
}

TEST_F(Peers, RebindLooksLikeADaemonRestart) {
    DatagramReceiver receiver(root.daemonSocketPath());
    int fd = connectTo(SOCK_DGRAM, root.daemonSocketPath());
    ASSERT_GE(fd, 0);
    // The old socket is closed and a new one bound at the same path. fd stays tied to the old one,
    // so its write is refused, and only a new connect reaches the new socket.
    receiver.rebind();
    errno = 0;
    EXPECT_EQ(::write(fd, "a", 1), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);
    fd = connectTo(SOCK_DGRAM, root.daemonSocketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "b", 1), 1);
    ::close(fd);
    EXPECT_EQ(receiver.receive(), "b");
    receiver.close();
    // close() also unlinks the path, so there is nothing left to connect to.
    EXPECT_EQ(connectTo(SOCK_DGRAM, root.daemonSocketPath()), -1);
}

TEST_F(Peers, ListenerDecodesOctetCountedFrames) {
    SyslogListener listener(root.syslogSocketPath());
    int fd = connectTo(SOCK_STREAM, root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    std::string both = frame("<14>first message") + frame("<14>second\nline");
    // The first frame is "17 <14>first message", so these 7 bytes end right after "<14>", in the
    // middle of the message.
    ASSERT_EQ(::write(fd, both.data(), 7), 7);  // a frame split across writes
    ASSERT_EQ(::write(fd, both.data() + 7, both.size() - 7), static_cast<ssize_t>(both.size() - 7));
    // The first byte is '<' and not a digit, so this frame runs to the LF. The LF is dropped from
    // the message but kept in the raw stream.
    ASSERT_EQ(::write(fd, "<14>lf framed\n", 14), 14);
    ::close(fd);
    EXPECT_EQ(listener.nextMessage(), "<14>first message");
    // The length prefix alone ends this frame, so the LF inside belongs to the message.
    EXPECT_EQ(listener.nextMessage(), "<14>second\nline");
    EXPECT_EQ(listener.nextMessage(), "<14>lf framed");
    EXPECT_EQ(listener.nextMessage(std::chrono::milliseconds(50)), std::nullopt);
    auto raw = listener.rawStreams();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], both + "<14>lf framed\n");
    EXPECT_EQ(listener.framingErrors(), 0);
}

TEST_F(Peers, ListenerDrainsOneConnectionPerMessage) {
    SyslogListener listener(root.syslogSocketPath());
    constexpr int kCount = 300;  // beyond the listen backlog
    for (int i = 0; i < kCount; ++i) {
        // The fixed path is used on purpose: the connect is redirected to the listener's socket
        // under the root.
        int fd = connectTo(SOCK_STREAM, "/var/run/syslog");
        ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
        std::string f = frame("<14>event " + std::to_string(i));
        ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        ::close(fd);
    }
    auto all = listener.allMessages();
    ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
    // Order holds across connections too, as each one was written and closed before the next was
    // opened.
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(all[i], "<14>event " + std::to_string(i));
    EXPECT_EQ(listener.connectionsAccepted(), kCount);
}

// After settle() the listener holds only the connections whose writers keep
// them open, and every message written before is there: descriptor and
// message counts need no waiting.
TEST_F(Peers, SettledListenerHasClosedWhatItsWritersClosedAndDecodedAll) {
    SyslogListener listener(root.syslogSocketPath());
    // Taken once the listener is up, so its own descriptors are part of the baseline.
    const int before = harness::openDescriptorCount();
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(SOCK_STREAM, root.syslogSocketPath());
        ASSERT_GE(fd, 0);
        std::string f = frame("<14>closed " + std::to_string(i));
        ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        ::close(fd);
    }
    int kept = connectTo(SOCK_STREAM, root.syslogSocketPath());
    ASSERT_GE(kept, 0);
    std::string f = frame("<14>kept");
    ASSERT_EQ(::write(kept, f.data(), f.size()), static_cast<ssize_t>(f.size()));

    listener.settle();
    // 20 closed connections and the kept one.
    EXPECT_EQ(listener.connectionsAccepted(), 21);
    EXPECT_EQ(listener.openConnections(), 1);
    EXPECT_EQ(harness::openDescriptorCount(), before + 2);  // both ends of the kept one
    auto all = listener.allMessages(std::chrono::milliseconds(0));
    ASSERT_EQ(all.size(), 21u);
    EXPECT_EQ(all.back(), "<14>kept");
    ::close(kept);
    // The listener closes its end only after its thread has seen the writer's close, so the counts
    // are exact only after another settle.
    listener.settle();
    EXPECT_EQ(listener.openConnections(), 0);
    EXPECT_EQ(harness::openDescriptorCount(), before);
}

TEST_F(Peers, ClosedClientsMakeTheNextWriteFailWithEpipe) {
    SyslogListener listener(root.syslogSocketPath());
    int fd = connectTo(SOCK_STREAM, root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    std::string f = frame("<14>one");
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ASSERT_EQ(listener.nextMessage(), "<14>one");  // accepted by now
    listener.closeClients();
    EXPECT_EQ(listener.openConnections(), 0);
    errno = 0;
    // MSG_NOSIGNAL turns the SIGPIPE, which would by default kill the test process, into a plain
    // EPIPE.
    EXPECT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fd);
}

TEST_F(Peers, StoppedListenerRefusesAndRestartsAtTheSamePath) {
    SyslogListener listener(root.syslogSocketPath());
    listener.stop();
    // stop() removes the socket file, so the connect fails until restart() binds the path again.
    EXPECT_EQ(connectTo(SOCK_STREAM, root.syslogSocketPath()), -1);
    listener.restart();
    int fd = connectTo(SOCK_STREAM, root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    std::string f = frame("<14>back");
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ::close(fd);
    EXPECT_EQ(listener.nextMessage(), "<14>back");
}

}  // namespace

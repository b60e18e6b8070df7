// SyslogSend's own connection: one per event, close-on-exec and blocking,
// shut down and closed before the call returns; and a daemon that drops it
// costs the message, never the host process, whatever its SIGPIPE action.
#include "child_process.h"
#include "syslog_support.h"
#include "harness/unix_socket.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace syslogtest;

// A listening socket and nothing more: the test decides when to accept.
class BarePeer {
public:
    explicit BarePeer(const std::string &path)
        : path_(path), fd_(harness::listenUnixStream(path, 8)), ok_(fd_ >= 0) {}
    ~BarePeer() {
        if (fd_ >= 0)
            harness::sys::close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // The next connection, or -1 after timeoutMs.
    int acceptOne(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// A path so long that its element cannot fit in a socket's buffers: the
// writer is still writing when the peer acts.
Event longEvent() {
    Event e;
    e.path = "/" + std::string(4 << 20, 'p');
    return e;
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir))
                fds.insert(std::atoi(entry->d_name));
        closedir(dir);
    }
    return fds;
}

std::string peerPath(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return address.sun_path;
}

class OwnConnection : public harness::RootedTest {};

TEST_F(OwnConnection, OneConnectionPerEventShutDownAndClosedBeforeReturning) {
    harness::SyslogListener syslogd(root.syslogSocketPath());
    for (const char *conf : {"server_format=bsd\n", "server_format=ietf\n"}) {
        root.writeClientConf(conf);
        for (int i = 0; i < 3; ++i) {
            harness::resetCounts();
            ASSERT_EQ(send(Event{}), 0) << harness::syslogDump();
            for (Call c : {Call::Socket, Call::Connect, Call::Shutdown, Call::Close})
                EXPECT_EQ(harness::callCount(c, Caller::Kovalog), 1) << harness::callName(c);
        }
    }
    EXPECT_EQ(syslogd.allMessages().size(), 6u);
    EXPECT_EQ(syslogd.connectionsAccepted(), 6);
    for (const auto &stream : syslogd.rawStreams())
        EXPECT_EQ(harness::parseSyslog(stream.substr(stream.find(' ') + 1)).ok, true)
            << harness::visible(stream);
    EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
}

// The frame is written before the daemon takes the connection, whole, for
// paths on either side of the size up to which the connection never waits
// (its socket is then non-blocking), and its connection is closed.
TEST_F(OwnConnection, TheWholeFrameIsWrittenBeforeTheDaemonAccepts) {
    root.writeClientConf("server_format=ietf\n");  // the element carries the whole path
    for (size_t length : {size_t{20}, size_t{5000}, size_t{12000}}) {
        SCOPED_TRACE(length);
        BarePeer peer(root.syslogSocketPath());
        ASSERT_TRUE(peer.ok());
        Event e;
        e.path = "/" + std::string(length - 1, 'q');
        ASSERT_EQ(send(e), 0) << harness::syslogDump();
        const int client = peer.acceptOne();
        ASSERT_GE(client, 0);
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        harness::sys::close(client);
        const size_t space = bytes.find(' ');
        ASSERT_NE(space, std::string::npos) << harness::visible(bytes.substr(0, 80));
        EXPECT_EQ(std::stoul(bytes.substr(0, space)), bytes.size() - space - 1);
        EXPECT_NE(bytes.find("fname=\"" + e.path + "\"]"), std::string::npos);
    }
    EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
}

// Seen from a second thread while the library's write waits for the peer.
TEST_F(OwnConnection, SocketIsCloseOnExecAndBlocking) {
    root.writeClientConf("server_format=ietf\n");
    BarePeer peer(root.syslogSocketPath());
    ASSERT_TRUE(peer.ok());
    const std::set<int> before = openDescriptors();
    std::atomic<int> found{-1};
    int descriptorFlags = -1, statusFlags = -1;
    size_t received = 0;
    std::thread inspector([&] {
        for (int i = 0; i < 5000 && found < 0; ++i) {
            for (int fd : openDescriptors())
                if (!before.count(fd) && peerPath(fd) == root.syslogSocketPath()) {
                    descriptorFlags = fcntl(fd, F_GETFD);
                    statusFlags = fcntl(fd, F_GETFL);
                    found = fd;
                }
            if (found < 0)
                std::this_thread::sleep_for(1ms);
        }
        const int client = peer.acceptOne();
        if (client < 0)
            return;
        char buffer[65536];
        for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;)
            received += n;
        harness::sys::close(client);
    });
    const Event e = longEvent();
    const int result = send(e);
    inspector.join();
    EXPECT_EQ(result, 0) << harness::syslogDump();
    ASSERT_GE(found.load(), 0) << "the library's socket was not seen";
    EXPECT_TRUE(descriptorFlags & FD_CLOEXEC);
    EXPECT_FALSE(statusFlags & O_NONBLOCK);
    EXPECT_GT(received, e.path.size());  // the whole element arrived
    EXPECT_FALSE(isOpen(found));
}

struct SigpipeCase {
    const char *name;
    enum { Default, Handler, Ignore } action;
    bool hostBlocks;
};

// The entries whose call makes a connection of its own for the message.
struct OwnConnectionEntry {
    const char *name;
    int (*call)(const Event &);
    int result;      // when the message is lost
    bool daemonToo;  // a record goes to the log daemon first
};

int sendPermissionChange(const Event &e) {
    PermChgRecord change{};
    change.ip = e.ip.c_str();
    change.user = e.user.c_str();
    change.event = e.event.c_str();
    change.path = e.path.c_str();
    change.size = e.size;
    XferLogPlugin plugin{&change, nullptr, nullptr};
    return KOVALogSMBPermChgLog(&plugin);
}

int sendThroughTheCore(const Event &e) {
    return KOVALogXferLog(e.ip.c_str(), e.user.c_str(), e.event.c_str(), e.size, e.path.c_str(),
                          e.isDir, e.protocol);
}

// The host's SIGPIPE action and mask are its own: the call changes neither,
// runs no handler of the host's, and the process survives. The SIGPIPE of
// the library's own write is taken also when the host keeps SIGPIPE
// blocked: left pending, it would kill the host once unblocked. Through the
// core entries, it leaves the log daemon's connection alone as well.
TEST_F(OwnConnection, PeerThatDropsTheConnectionCostsTheMessageNotTheProcess) {
    root.writeClientConf("server_format=ietf\n");
    root.writeLevelConf("[SmbGate]\nread=1\n");
    const std::vector<SigpipeCase> cases = {
        {"default action", SigpipeCase::Default, false},
        {"handler", SigpipeCase::Handler, false},
        {"ignored", SigpipeCase::Ignore, false},
        {"default action, blocked by the host", SigpipeCase::Default, true},
        {"handler, blocked by the host", SigpipeCase::Handler, true},
    };
    const std::vector<OwnConnectionEntry> entries = {
        {"SyslogSend", send, -1, false},
        {"KOVALogXferLog", sendThroughTheCore, 0, true},
        {"KOVALogSMBPermChgLog", sendPermissionChange, 0, true},
    };
    for (const auto &entry : entries)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ", " + c.name);
            const int status = runInChild([&] {
                static volatile sig_atomic_t raised = 0;
                struct sigaction action {};
                action.sa_handler = c.action == SigpipeCase::Default ? SIG_DFL
                                    : c.action == SigpipeCase::Ignore
                                        ? SIG_IGN
                                        : +[](int) { raised = raised + 1; };
                sigaction(SIGPIPE, &action, nullptr);
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, SIGUSR2);  // something of the host's own
                if (c.hostBlocks)
                    sigaddset(&mask, SIGPIPE);
                sigprocmask(SIG_SETMASK, &mask, nullptr);

                harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
                BarePeer peer(root.syslogSocketPath());
                if (!peer.ok())
                    return 3;
                // Accept and close at once, unread.
                std::thread closer([&] {
                    const int client = peer.acceptOne();
                    if (client >= 0)
                        harness::sys::close(client);
                });
                // The level table loaded (it stays), by an event it drops.
                KOVALogSMBXferLog("192.0.2.7", "alice", "delete", 1, "/d", 0);
                const int before = harness::openDescriptorCount();
                const int blocks = harness::liveBlocks();
                const int result = entry.call(longEvent());
                closer.join();

                ChildChecks check;
                check.expect(result == entry.result, "result " + std::to_string(result));
                check.expect(loggedOnly("Fail to write socket"), harness::syslogDump());
                check.expect(harness::openDescriptorCount() == before + (entry.daemonToo ? 1 : 0),
                             "descriptor left open");
                check.expect(harness::liveBlocks() == blocks, "block left");
                sigset_t after;
                sigprocmask(SIG_SETMASK, nullptr, &after);
                check.expect(sigismember(&after, SIGPIPE) == (c.hostBlocks ? 1 : 0),
                             "mask changed");
                check.expect(sigismember(&after, SIGUSR2) == 1, "host's SIGUSR2 unblocked");
                struct sigaction now {};
                sigaction(SIGPIPE, nullptr, &now);
                check.expect(now.sa_handler == action.sa_handler, "action changed");
                check.expect(raised == 0, "host's handler ran");
                sigset_t pending;
                sigpending(&pending);
                check.expect(sigismember(&pending, SIGPIPE) == 0, "SIGPIPE left pending");
                if (entry.daemonToo) {
                    // The next event's record goes on the same connection.
                    harness::resetCounts();
                    check.expect(entry.call(Event{}) == 0, "next call failed");
                    check.expect(harness::callCount(Call::Socket, Caller::Kovalog) == 1,
                                 "the daemon's connection was opened anew");
                }
                return check.exitCode();
            });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
        }
}

// A SIGPIPE that the host had pending before the call is the host's: the
// call takes none away, whether its own write raised one or not.
TEST_F(OwnConnection, ASigpipeTheHostHadPendingStaysPending) {
    root.writeClientConf("server_format=ietf\n");
    for (const bool peerDrops : {true, false}) {
        SCOPED_TRACE(peerDrops ? "the peer drops the connection" : "the write succeeds");
        const int status = runInChild([&] {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, SIGPIPE);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            raise(SIGPIPE);

            BarePeer peer(root.syslogSocketPath());
            if (!peer.ok())
                return 3;
            std::string received;
            std::thread reader([&] {
                const int client = peer.acceptOne();
                if (client < 0)
                    return;
                if (!peerDrops) {
                    char buffer[65536];
                    ssize_t n;
                    while ((n = read(client, buffer, sizeof buffer)) > 0)
                        received.append(buffer, n);
                }
                harness::sys::close(client);
            });
            const int result = send(peerDrops ? longEvent() : Event{});
            reader.join();

            ChildChecks check;
            check.expect(result == (peerDrops ? -1 : 0), "result " + std::to_string(result));
            sigset_t pending;
            sigpending(&pending);
            check.expect(sigismember(&pending, SIGPIPE) == 1, "the host's SIGPIPE taken away");
            return check.exitCode();
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
    }
}

// A SIGPIPE sent to the host while the call's write waits, one the call's
// write did not raise (it times out), is the host's as well.
TEST_F(OwnConnection, ASigpipeSentWhileTheWriteTimesOutStaysPending) {
    root.writeClientConf("server_format=ietf\n");
    const int status = runInChild([&] {
        // Blocked in every thread: a SIGPIPE sent to the process stays
        // pending for it.
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGPIPE);
        sigprocmask(SIG_SETMASK, &mask, nullptr);

        BarePeer peer(root.syslogSocketPath());
        if (!peer.ok())
            return 3;
        std::atomic<bool> returned{false};
        std::thread host([&] {
            const int client = peer.acceptOne();
            if (client < 0)
                return;
            // Sent once the library's write is under way; never read, so
            // that the write runs out of time.
            int queued = 0;
            while (!returned && (ioctl(client, FIONREAD, &queued) != 0 || queued == 0))
                std::this_thread::yield();
            kill(getpid(), SIGPIPE);
            while (!returned)
                std::this_thread::yield();
            harness::sys::close(client);
        });
        const int result = send(longEvent());
        returned = true;
        host.join();

        ChildChecks check;
        check.expect(result == -1, "result " + std::to_string(result));
        sigset_t pending;
        sigpending(&pending);
        check.expect(sigismember(&pending, SIGPIPE) == 1, "the host's SIGPIPE taken away");
        return check.exitCode();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
}

}  // namespace

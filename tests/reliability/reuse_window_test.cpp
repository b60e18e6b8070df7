// A SIGPIPE that another thread takes while a send is in progress is the
// host's own (the library's writes there raise none): it runs the host's
// handler, the send's connection stays, and a host that opens files
// meanwhile gets none of the send's bytes.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using reliability::observedBlockedIn;
using reliability::threadId;

// A host thread that takes the SIGPIPE (the library's handler runs there,
// while another thread's send is inside), then opens files as fast as it
// can, keeping each, so that it gets any number the library frees.
class FileOpener {
public:
    explicit FileOpener(std::string directory) : directory_(std::move(directory)) {
        thread_ = std::thread([this] {
            pthread_ = pthread_self();
            started_ = true;
            while (!signalled_)
                std::this_thread::sleep_for(1ms);
            for (int i = 0; !stop_ && i < 500; ++i) {
                const std::string path = directory_ + "/host." + std::to_string(i);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0)
                    fds_.push_back(fd);
                paths_.push_back(path);
            }
        });
        while (!started_)
            std::this_thread::yield();
    }
    ~FileOpener() { finish(); }

    void raiseSigpipeHere() {
        ASSERT_EQ(pthread_kill(pthread_, SIGPIPE), 0);
        signalled_ = true;
    }

    // Stops, closes every file and gives the bytes that reached them.
    size_t finish() {
        stop_ = true;
        signalled_ = true;
        if (thread_.joinable())
            thread_.join();
        opened_ = fds_.size();
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
        size_t bytes = 0;
        for (const auto &path : paths_) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0)
                bytes += static_cast<size_t>(st.st_size);
            ::unlink(path.c_str());
        }
        paths_.clear();
        return bytes;
    }
    // How many files the host had opened, once finished.
    size_t opened() const { return opened_; }

private:
    std::string directory_;
    std::thread thread_;
    pthread_t pthread_{};
    std::atomic<bool> started_{false}, signalled_{false}, stop_{false};
    std::vector<int> fds_;
    std::vector<std::string> paths_;
    size_t opened_ = 0;
};

class ReuseWindow : public harness::RootedTest {
protected:
    void SetUp() override {
        reliability::hostSigpipes = 0;
        ASSERT_TRUE(reliability::installHostAction({"counting", reliability::hostHandler, 0}));
    }
    void TearDown() override {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &byDefault, nullptr);
    }
};

// The platform writer is mid-frame, waiting for room on the FTP entry's
// stream connection, when another thread takes a SIGPIPE.
TEST_F(ReuseWindow, AHostSigpipeDuringAFrameReachesTheHostAndLeavesTheFrameOutOfItsFiles) {
    root.writeClientConf("server_format=ietf\n");  // the element carries the whole path
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    // Accepts, and reads only once the frame has been cut short.
    const std::string syslogPath = root.syslogSocketPath();
    const int listener = harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, syslogPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1), 0);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    FileOpener host(root.path());
    const std::string longPath = "/" + std::string(4 << 20, 'p');
    std::atomic<pid_t> ftpTid{0};
    std::atomic<pthread_t> ftpThread{};
    auto ftp = std::async(std::launch::async, [&] {
        ftpThread = pthread_self();
        ftpTid = threadId();
        return KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, longPath.c_str(), 0, 0);
    });
    ASSERT_TRUE(observedBlockedIn(ftpTid, SYS_writev)) << "the frame never waited";

    host.raiseSigpipeHere();
    std::this_thread::sleep_for(50ms);  // the host's opens go on meanwhile
    // A signal of the host's own (no SA_RESTART) ends the writer's wait with
    // a short write: the writer goes on with the rest of the frame.
    struct sigaction nudge {};
    nudge.sa_handler = +[](int) {};
    ASSERT_EQ(sigaction(SIGUSR1, &nudge, nullptr), 0);
    ASSERT_EQ(pthread_kill(ftpThread.load(), SIGUSR1), 0);
    // Room again: a writer still at work would go on with the frame.
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            pollfd p{accepted, POLLIN, 0};
            if (poll(&p, 1, 500) != 1 || read(accepted, buffer, sizeof buffer) <= 0)
                break;
        }
    });
    ASSERT_EQ(ftp.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ftp.get(), 0);
    reader.join();
    EXPECT_EQ(host.finish(), 0u) << "bytes of the frame in the host's files (" << host.opened()
                                 << " opened)";
    EXPECT_EQ(reliability::hostSigpipes, 1);

    // The datagram connection stays (the stream too, unless the frame's
    // continuation timed out).
    harness::resetCounts();
    ASSERT_EQ(KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/next", 0, 0), 0);
    EXPECT_LE(harness::callCount(harness::Call::Connect, harness::Caller::Kovalog), 1);
    harness::sys::close(accepted);
    harness::sys::close(listener);
}

// The core's record write waits on a full daemon queue when another thread
// takes a SIGPIPE: the host's handler runs, the record goes out on the kept
// connection once there is room, and never lands in a host's file.
TEST_F(ReuseWindow, AHostSigpipeDuringARecordWriteReachesTheHostAndTheRecordGoesOut) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(XferLogSend("first", 5), 0);
    ASSERT_EQ(daemon.receive(), "first");
    const int filler = daemon.fillQueue();
    ASSERT_GE(filler, 0);

    FileOpener host(root.path());
    std::atomic<pid_t> senderTid{0};
    auto sender = std::async(std::launch::async, [&] {
        senderTid = threadId();
        return XferLogSend("the record", 10);
    });
    ASSERT_TRUE(observedBlockedIn(senderTid, SYS_write)) << "the send never waited";
    host.raiseSigpipeHere();
    std::this_thread::sleep_for(50ms);  // the host's opens go on meanwhile
    // Room: the write ends, its record the last to come, however late the
    // sender gets to run.
    std::vector<std::string> received;
    while (received.empty() || received.back() != "the record") {
        const std::optional<std::string> datagram = daemon.receive(10s);
        if (!datagram)
            break;
        received.push_back(*datagram);
    }
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sender.get(), 0);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), "the record");
    EXPECT_EQ(host.finish(), 0u);
    EXPECT_EQ(reliability::hostSigpipes, 1);
    harness::sys::close(filler);

    // The next send goes out on the same connection.
    harness::resetCounts();
    EXPECT_EQ(XferLogSend("next", 4), 0);
    EXPECT_EQ(harness::callCount(harness::Call::Socket, harness::Caller::Kovalog), 0);
    EXPECT_EQ(daemon.receive(), "next");
}

}  // namespace

#include "harness/datagram_receiver.h"

#include "harness/sys.h"
#include "harness/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {
namespace {

// Larger than any datagram a Unix socket here accepts by default.
constexpr size_t kMaxDatagram = 256 * 1024;
constexpr unsigned kBatch = 16;
// Commands to the drain thread, one byte each on the wake pipe.
constexpr char kStop = 1;
constexpr char kSettle = 2;

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("harness::DatagramReceiver: " + what + ": " + strerror(errno));
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

}  // namespace

DatagramReceiver::DatagramReceiver(std::string path, bool drain) : path_(std::move(path)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        fail("pipe2");
    bindSocket();
    if (drain)
        startDrain();
}

DatagramReceiver::~DatagramReceiver() {
    close();
    sys::close(wake_[0]);
    sys::close(wake_[1]);
}

void DatagramReceiver::bindSocket() {
    std::string failed;
    fd_ = bindUnixSocket(path_, SOCK_DGRAM, failed);
    if (fd_ < 0)
        fail(failed);
}

std::optional<std::string> DatagramReceiver::receive(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        // A datagram sent before the call is then queued, however late the
        // thread runs; the timeout is only for what comes later.
        if (draining_ && queue_.empty())
            catchUp(lock);
        if (draining_ || !queue_.empty()) {
            ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
            if (queue_.empty())
                return std::nullopt;
            std::string d = std::move(queue_.front());
            queue_.pop_front();
            return d;
        }
    }
    if (fd_ < 0 || !waitReadable(fd_, timeout))
        return std::nullopt;
    std::string buffer(kMaxDatagram, '\0');
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::vector<std::string> DatagramReceiver::receiveAll(std::chrono::milliseconds quietTime) {
    std::vector<std::string> all;
    while (auto d = receive(quietTime))
        all.push_back(std::move(*d));
    return all;
}

void DatagramReceiver::startDrain() {
    std::lock_guard lock(mutex_);
    if (draining_ || fd_ < 0)
        return;
    char c;
    while (::read(wake_[0], &c, 1) > 0) {
    }
    draining_ = true;
    owner_ = ::getpid();
    thread_ = std::thread([this] { drainLoop(); });
}

// Asks the drain thread for a pass that leaves the socket empty once, and
// waits for it or for any datagram queued meanwhile.
void DatagramReceiver::catchUp(std::unique_lock<std::mutex> &lock) {
    // A forked child has the object but not the thread.
    if (::getpid() != owner_)
        return;
    const unsigned ticket = ++settleRequest_;
    const char c = kSettle;
    (void)!sys::write(wake_[1], &c, 1);
    ready_.wait(lock, [&] { return settleDone_ >= ticket || !draining_ || !queue_.empty(); });
}

void DatagramReceiver::stopDrain() {
    {
        std::lock_guard lock(mutex_);
        if (!draining_)
            return;
    }
    const char c = kStop;
    (void)!sys::write(wake_[1], &c, 1);
    thread_.join();
    std::lock_guard lock(mutex_);
    draining_ = false;
    ready_.notify_all();
}

void DatagramReceiver::drainLoop() {
    std::vector<std::string> buffers(kBatch, std::string(kMaxDatagram, '\0'));
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bool settleNow = false;
        if (p[1].revents != 0) {
            char cmd[16];
            ssize_t n;
            bool stopNow = false;
            while ((n = ::read(wake_[0], cmd, sizeof cmd)) > 0)
                for (ssize_t k = 0; k < n; ++k)
                    (cmd[k] == kStop ? stopNow : settleNow) = true;
            if (stopNow)
                return;
        }
        // Until a batch comes back short, so the socket was empty once since
        // a settle request: every datagram sent before it is then queued.
        // (The kernel's queue holds fewer than a batch, so blocked senders
        // cannot keep this loop going.)
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i].data(), buffers[i].size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                break;
            {
                std::lock_guard lock(mutex_);
                for (int i = 0; i < n; ++i)
                    queue_.emplace_back(buffers[i].data(), msgs[i].msg_len);
                ready_.notify_all();
            }
            if (n < static_cast<int>(kBatch))
                break;
        }
        if (settleNow) {
            std::lock_guard lock(mutex_);
            settleDone_ = settleRequest_;
            ready_.notify_all();
        }
    }
}

void DatagramReceiver::close() {
    stopDrain();
    if (fd_ >= 0) {
        sys::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
}

int DatagramReceiver::fillQueue() const {
    const int filler = sys::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (filler < 0 ||
        sys::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (filler >= 0)
            sys::close(filler);
        return -1;
    }
    int queued = 0;
    while (::send(filler, "filler", 6, MSG_DONTWAIT) == 6)
        ++queued;
    if (errno != EAGAIN || queued == 0) {
        sys::close(filler);
        return -1;
    }
    return filler;
}

void DatagramReceiver::rebind() {
    bool wasDraining;
    {
        std::lock_guard lock(mutex_);
        wasDraining = draining_;
    }
    close();
    bindSocket();
    if (wasDraining)
        startDrain();
}

}  // namespace harness

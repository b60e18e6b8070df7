#include "harness/syslog_listener.h"

#include "harness/sys.h"
#include "harness/syslog_frame.h"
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

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("harness::SyslogListener: " + what + ": " + strerror(errno));
}

}  // namespace

SyslogListener::SyslogListener(std::string path) : path_(std::move(path)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        fail("pipe2");
    start();
}

SyslogListener::~SyslogListener() {
    stop();
    sys::close(wake_[0]);
    sys::close(wake_[1]);
}

void SyslogListener::start() {
    std::string failed;
    listenFd_ = bindUnixSocket(path_, SOCK_STREAM | SOCK_NONBLOCK, failed);
    if (listenFd_ < 0)
        fail(failed);
    if (::listen(listenFd_, 128) != 0)
        fail("listen");
    char c;
    while (::read(wake_[0], &c, 1) > 0) {
    }
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        owner_ = ::getpid();
    }
    thread_ = std::thread([this] { loop(); });
}

void SyslogListener::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        running_ = false;
    }
    char c = 's';
    (void)!sys::write(wake_[1], &c, 1);
    thread_.join();
    sys::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
}

void SyslogListener::restart() {
    stop();
    start();
}

void SyslogListener::closeClients() {
    std::unique_lock lock(mutex_);
    if (!running_)
        return;
    unsigned ticket = ++closeRequest_;
    char c = 'c';
    (void)!sys::write(wake_[1], &c, 1);
    commandDone_.wait(lock, [&] { return closeDone_ >= ticket; });
}

void SyslogListener::settle() {
    std::unique_lock lock(mutex_);
    catchUp(lock, false);
}

// Asks the thread for one more pass and waits for it, or (anyMessage) only
// until some message is there: a writer that never pauses keeps a pass
// reading, and the caller needs only one.
void SyslogListener::catchUp(std::unique_lock<std::mutex> &lock, bool anyMessage) {
    // A forked child has the object but not the thread.
    if (!running_ || ::getpid() != owner_)
        return;
    const unsigned ticket = ++settleRequest_;
    const char c = 'q';
    (void)!sys::write(wake_[1], &c, 1);
    if (anyMessage)
        ready_.wait(lock, [&] { return settleDone_ >= ticket || !messages_.empty(); });
    else
        commandDone_.wait(lock, [&] { return settleDone_ >= ticket; });
}

void SyslogListener::dropClients() {
    for (auto &c : clients_) {
        bool closed = false;
        readClient(c, closed);  // keep what was already sent
        if (!closed)
            sys::close(c.fd);
    }
    std::lock_guard lock(mutex_);
    open_ -= static_cast<int>(clients_.size());
    clients_.clear();
}

void SyslogListener::acceptPending() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            break;
        std::lock_guard lock(mutex_);
        clients_.push_back({fd, raw_.size(), {}});
        raw_.emplace_back();
        ++accepted_;
        ++open_;
    }
}

void SyslogListener::readClients() {
    for (size_t i = 0; i < clients_.size();) {
        bool closed = false;
        readClient(clients_[i], closed);
        if (closed) {
            clients_.erase(clients_.begin() + static_cast<long>(i));
            std::lock_guard lock(mutex_);
            --open_;
        } else {
            ++i;
        }
    }
}

void SyslogListener::loop() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (auto &c : clients_)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Accept all first, then read in accept order: arrival order holds
        // for a writer that opens one connection after another.
        acceptPending();
        readClients();
        if (fds[0].revents != 0) {
            char cmd[16];
            bool stopNow = false, closeNow = false, settleNow = false;
            ssize_t n;
            while ((n = ::read(wake_[0], cmd, sizeof cmd)) > 0)
                for (ssize_t k = 0; k < n; ++k)
                    (cmd[k] == 's' ? stopNow : cmd[k] == 'c' ? closeNow : settleNow) = true;
            if (settleNow) {
                // The pass above may have run before the request was made:
                // one more, after it, sees every connect, write and close
                // that came before (the kernel queues them synchronously).
                acceptPending();
                readClients();
                std::lock_guard lock(mutex_);
                settleDone_ = settleRequest_;
                commandDone_.notify_all();
                ready_.notify_all();
            }
            if (closeNow || stopNow) {
                dropClients();
                std::lock_guard lock(mutex_);
                closeDone_ = closeRequest_;
                commandDone_.notify_all();
            }
            if (stopNow)
                break;
        }
    }
    dropClients();
}

void SyslogListener::readClient(Client &c, bool &closed) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(c.fd, buffer, sizeof buffer);
        if (n > 0) {
            {
                std::lock_guard lock(mutex_);
                raw_[c.index].append(buffer, static_cast<size_t>(n));
            }
            c.pending.append(buffer, static_cast<size_t>(n));
            decode(c);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of stream or an error: a partial frame stays undelivered.
        if (!c.pending.empty()) {
            std::lock_guard lock(mutex_);
            ++framingErrors_;
        }
        sys::close(c.fd);
        closed = true;
        return;
    }
}

void SyslogListener::decode(Client &c) {
    while (!c.pending.empty()) {
        std::string message;
        FrameStatus f = takeSyslogFrame(c.pending, message);
        if (f == FrameStatus::Incomplete)
            return;
        std::lock_guard lock(mutex_);
        if (f == FrameStatus::Bad) {
            // Nothing after a bad prefix can be trusted on this connection.
            ++framingErrors_;
            c.pending.clear();
            return;
        }
        messages_.push_back(std::move(message));
        ready_.notify_all();
    }
}

std::optional<std::string> SyslogListener::nextMessage(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // What was written before the call is then here, however late the
    // thread runs; the timeout is only for what comes later.
    if (messages_.empty())
        catchUp(lock, true);
    ready_.wait_for(lock, timeout, [&] { return !messages_.empty(); });
    if (messages_.empty())
        return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

std::vector<std::string> SyslogListener::allMessages(std::chrono::milliseconds quietTime) {
    std::vector<std::string> all;
    while (auto m = nextMessage(quietTime))
        all.push_back(std::move(*m));
    return all;
}

int SyslogListener::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int SyslogListener::openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::vector<std::string> SyslogListener::rawStreams() const {
    std::lock_guard lock(mutex_);
    return raw_;
}

int SyslogListener::framingErrors() const {
    std::lock_guard lock(mutex_);
    return framingErrors_;
}

}  // namespace harness

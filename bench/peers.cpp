#include "peers.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

namespace {

// Relaxed order is enough, as the flag guards no other data. A thread already blocked in
// epoll_wait sees a change only after its next event.
std::atomic<bool> gSpinning{false};

constexpr int kAcceptBatch = 16;

// epoll_wait's timeout: return at once while spinning, else wait until
// something comes.
int waitTimeout() { return gSpinning.load(std::memory_order_relaxed) ? 0 : -1; }

[[noreturn]] void fail(const char *what, const std::string &path) {
    std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(2);
}

int boundSocket(int type, const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero: sun_path holds 108 bytes on Linux, so 107 characters
    // fit and 108 do not.
    if (path.size() >= sizeof address.sun_path)
        fail("path too long:", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket file left at this path would make bind fail.
    unlink(path.c_str());
    // Non-blocking, because several threads take from this socket: one that finds it already
    // emptied by another must return to its epoll, where it can see the stop event.
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("bind", path);
    return fd;
}

// One thread's epoll: the shared socket (each event wakes one of the
// threads) and the stop event (seen by all).
int epollOf(int shared, int stop) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = shared;
    epoll_ctl(ep, EPOLL_CTL_ADD, shared, &event);
    event.events = EPOLLIN;
    event.data.fd = stop;
    epoll_ctl(ep, EPOLL_CTL_ADD, stop, &event);
    return ep;
}

std::vector<std::thread> startThreads(int count, auto serve) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(serve);
    return threads;
}

void joinAll(std::vector<std::thread> &threads) {
    for (std::thread &thread : threads)
        thread.join();
}

// The serving threads never read the eventfd, so it stays readable and a single write reaches
// every one of them, even those busy at the time.
void wake(int eventFd) {
    const std::uint64_t one = 1;
    if (write(eventFd, &one, sizeof one) < 0)
        std::perror("eventfd");
}

}  // namespace

void setPeersSpinning(bool spinning) { gSpinning.store(spinning, std::memory_order_relaxed); }

// threads_ has to be initialized last, since drain() uses the other members as soon as a thread
// starts.
DatagramPeer::DatagramPeer(std::string path, int threads)
    : path_(std::move(path)),
      fd_(boundSocket(SOCK_DGRAM, path_)),
      stop_(eventfd(0, EFD_CLOEXEC)),
      threads_(startThreads(threads, [this] { drain(); })) {}

DatagramPeer::~DatagramPeer() {
    wake(stop_);
    // Joined before the closes below: a thread still running could otherwise use a closed
    // descriptor, or another file that was given the same number.
    joinAll(threads_);
    close(fd_);
    close(stop_);
    unlink(path_.c_str());
}

void DatagramPeer::drain() {
    constexpr unsigned kBatch = 64;
    constexpr size_t kDatagramSize = 16384;
    // 64 slots of 16384 bytes, 1 MiB per thread. A longer datagram is cut to its slot but still
    // counts as one.
    std::vector<char> buffers(kBatch * kDatagramSize);
    std::array<iovec, kBatch> pieces;
    std::array<mmsghdr, kBatch> messages{};
    for (unsigned i = 0; i < kBatch; ++i) {
        // The headers keep pointers into pieces and buffers, so neither may be moved or resized
        // while the loop runs.
        pieces[i] = {buffers.data() + i * kDatagramSize, kDatagramSize};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int ep = epollOf(fd_, stop_);
    for (;;) {
        epoll_event event;
        // Zero is the usual result while spinning with nothing to read, and -1 an interrupted
        // wait; both just try again.
        if (epoll_wait(ep, &event, 1, waitTimeout()) < 1)
            continue;
        if (event.data.fd == stop_)
            break;
        int got;
        while ((got = recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr)) > 0)
            received_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
    close(ep);
}

StreamPeer::StreamPeer(std::string path, int threads)
    : path_(std::move(path)), fd_(boundSocket(SOCK_STREAM, path_)), stop_(eventfd(0, EFD_CLOEXEC)) {
    // The threads start only after listen has succeeded, since accept4 fails on a socket that is
    // not listening.
    if (listen(fd_, SOMAXCONN) != 0)
        fail("listen", path_);
    threads_ = startThreads(threads, [this] { serve(); });
}

StreamPeer::~StreamPeer() {
    wake(stop_);
    joinAll(threads_);
    close(fd_);
    close(stop_);
    unlink(path_.c_str());
}

// Reads what the connection holds; true when it has ended (and is closed).
// One that ep watches leaves it first: a crew process forked meanwhile
// keeps the connection alive past the close, and ep would go on reporting
// it under a number that this process may have given to a socket of its own.
bool StreamPeer::readClient(int fd, std::vector<char> &buffer, int ep) {
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0)
        bytes_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    // Drained, or interrupted: the client stays (its epoll event fires again).
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (ep >= 0)
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    return true;
}

void StreamPeer::serve() {
    std::vector<char> buffer(65536);
    const int ep = epollOf(fd_, stop_);
    std::array<epoll_event, 64> events;
    for (;;) {
        const int ready =
            epoll_wait(ep, events.data(), static_cast<int>(events.size()), waitTimeout());
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == stop_) {
                close(ep);
                return;
            }
            if (fd != fd_) {
                readClient(fd, buffer, ep);
                continue;
            }
            // A few at a time: senders faster than this thread must not keep
            // it accepting connections that it never gets to read. A sender
            // that connects per message has often written and closed by
            // now: such a connection is served at once, without epoll.
            int client;
            for (int accepted = 0;
                 accepted < kAcceptBatch &&
                 (client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;
                 ++accepted) {
                accepted_.fetch_add(1, std::memory_order_relaxed);
                if (readClient(client, buffer, -1))
                    continue;
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = client;
                epoll_ctl(ep, EPOLL_CTL_ADD, client, &event);
            }
        }
    }
}

}  // namespace bench

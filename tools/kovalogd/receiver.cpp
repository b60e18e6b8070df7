#include "receiver.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace kovalogd {

namespace {

constexpr unsigned kBatchSize = 64;
// Larger than any record a sender writes, so that a cut shows as MSG_TRUNC.
constexpr std::size_t kDatagramRoom = 64 * 1024;
constexpr std::size_t kStreamRead = 64 * 1024;
// Rounds of one socket before the others get their turn.
constexpr int kRoundsPerWakeUp = 16;

double now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void failed(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

struct Receiver::Connection {
    Connection(int descriptor, std::vector<Received> &pending)
        : fd(descriptor),
          decoder([&pending](std::string_view message, std::string_view note) {
              pending.push_back({Channel::Syslog, now(), std::string(message), std::string(note)});
          }) {}
    ~Connection() { close(fd); }
    int fd;
    SyslogFrameDecoder decoder;
};

Receiver::Receiver(int transferFd, int syslogListenFd, int stopFd, HandOffQueue &queue)
    : transferFd_(transferFd),
      syslogListenFd_(syslogListenFd),
      stopFd_(stopFd),
      queue_(queue),
      buffers_(kBatchSize * kDatagramRoom),
      messages_(kBatchSize),
      vectors_(kBatchSize) {
    for (unsigned i = 0; i < kBatchSize; ++i) {
        vectors_[i] = {buffers_.data() + i * kDatagramRoom, kDatagramRoom};
        messages_[i].msg_hdr = {};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
}

Receiver::~Receiver() = default;

void Receiver::flush() { queue_.push(pending_); }

bool Receiver::readTransfers() {
    const int count = recvmmsg(transferFd_, messages_.data(), kBatchSize, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR) return errno == EINTR;
        failed("reading the transfer socket");
    }
    const double at = now();
    for (int i = 0; i < count; ++i) {
        const msghdr &header = messages_[i].msg_hdr;
        std::string note;
        if (header.msg_flags & MSG_TRUNC)
            note = "datagram longer than " + std::to_string(kDatagramRoom) +
                   " bytes, kept to that";
        pending_.push_back({Channel::Transfer, at,
                            std::string(buffers_.data() + i * kDatagramRoom, messages_[i].msg_len),
                            std::move(note)});
        messages_[i].msg_hdr.msg_flags = 0;
    }
    return count == static_cast<int>(kBatchSize);
}

void Receiver::acceptConnections() {
    for (;;) {
        const int fd = accept4(syslogListenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // Out of descriptors and the like: the peer waits in the backlog.
            return;
        }
        connections_.push_back(std::make_unique<Connection>(fd, pending_));
    }
}

bool Receiver::readConnection(Connection &connection) {
    char chunk[kStreamRead];
    for (int round = 0; round < kRoundsPerWakeUp; ++round) {
        const ssize_t n = read(connection.fd, chunk, sizeof chunk);
        if (n > 0) {
            connection.decoder.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        connection.decoder.finish();
        return false;
    }
    return true;
}

void Receiver::drainConnection(Connection &connection) {
    char chunk[kStreamRead];
    for (;;) {
        const ssize_t n = read(connection.fd, chunk, sizeof chunk);
        if (n > 0)
            connection.decoder.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    connection.decoder.finish();
}

void Receiver::drainAll() {
    while (readTransfers()) {
    }
    if (syslogListenFd_ >= 0) acceptConnections();
    for (auto &connection : connections_) drainConnection(*connection);
    connections_.clear();
    flush();
}

void Receiver::run() {
    std::vector<pollfd> polled;
    for (;;) {
        polled.clear();
        polled.push_back({stopFd_, POLLIN, 0});
        polled.push_back({transferFd_, POLLIN, 0});
        if (syslogListenFd_ >= 0) polled.push_back({syslogListenFd_, POLLIN, 0});
        const std::size_t firstConnection = polled.size();
        for (const auto &connection : connections_) polled.push_back({connection->fd, POLLIN, 0});

        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            failed("poll");
        }
        if (polled[0].revents) break;
        if (polled[1].revents) {
            for (int round = 0; round < kRoundsPerWakeUp && readTransfers(); ++round) {
            }
        }
        // Connections first: the vector grows on accept.
        for (std::size_t i = connections_.size(); i-- > 0;) {
            if (polled[firstConnection + i].revents && !readConnection(*connections_[i]))
                connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (syslogListenFd_ >= 0 && polled[2].revents) acceptConnections();
        flush();
    }
    drainAll();
}

}  // namespace kovalogd

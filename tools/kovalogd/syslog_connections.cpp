#include "syslog_connections.h"

#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "memory_limits.h"
#include "received_time.h"

namespace kovalogd {

namespace {

constexpr std::size_t kStreamRead = 64 * 1024;
// Reads of one connection before the others get their turn.
constexpr int kReadsPerTurn = 16;
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

// Left to the database, the spill file and the rest when connections take
// the others.
constexpr std::size_t kKeptDescriptors = 8;

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::size_t descriptorsOpen() {
    std::size_t count = 0;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(fds))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(fds);
    }
    return count;
}

// How many connections the descriptor limit leaves room for.
std::size_t connectionLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMaxConnections;
    const std::size_t taken = descriptorsOpen() + kKeptDescriptors;
    if (limit.rlim_cur <= taken)
        return 1;
    return std::min<std::size_t>(kMaxConnections, limit.rlim_cur - taken);
}

}  // namespace

struct SyslogConnections::Connection {
    Connection(int descriptor, std::vector<Received> &pending)
        : fd(descriptor),
          sender(peerCredentials(descriptor)),
          decoder([this, &pending](std::string_view message, std::string_view note) {
              pending.push_back({Channel::Syslog, receivedTime(), std::string(message),
                                 std::string(note), sender});
          }) {}
    ~Connection() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
    Sender sender;  // when it connected
    SyslogFrameDecoder decoder;
};

SyslogConnections::SyslogConnections(int listenFd, std::vector<Received> &pending)
    : listenFd_(listenFd), pending_(pending), limit_(connectionLimit()) {}

SyslogConnections::~SyslogConnections() = default;

void SyslogConnections::addPolled(std::vector<pollfd> &polled) const {
    if (listenFd_ < 0)
        return;
    const bool paused = pause_.count() > 0 && std::chrono::steady_clock::now() < pausedUntil_;
    // A negative descriptor is left out by poll, and keeps the indexes.
    polled.push_back({paused ? -1 : listenFd_, POLLIN, 0});
    for (const Connection &connection : connections_)
        polled.push_back({connection.fd, POLLIN, 0});
}

int SyslogConnections::pollTimeout() const {
    if (pause_.count() == 0)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        pausedUntil_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) + 1;
}

void SyslogConnections::serve(const std::vector<pollfd> &polled, std::size_t first,
                              const std::function<bool()> &keepGoing) {
    if (listenFd_ < 0)
        return;
    const bool listenerReady = polled[first].revents != 0;
    // The connections polled are the list's, in its order when polled.
    std::vector<Connections::iterator> ready;
    auto connection = connections_.begin();
    for (std::size_t i = first + 1; i < polled.size(); ++i, ++connection)
        if (polled[i].revents)
            ready.push_back(connection);
    for (const auto &it : ready) {
        if (!keepGoing())
            break;
        if (it->fd < 0)
            continue;  // closed for memory meanwhile
        if (!read(*it, kReadsPerTurn)) {
            close(it, nullptr);
            continue;
        }
        // The one served last goes to the back: the front is the one idle
        // longest.
        connections_.splice(connections_.end(), connections_, it);
        while (held_ > kMaxHeldByConnections &&
               closeIdleLongest("closed by kovalogd (unfinished frames over the memory limit)")) {
        }
    }
    connections_.remove_if([](const Connection &c) { return c.fd < 0; });
    if (listenerReady || (pause_.count() > 0 && std::chrono::steady_clock::now() >= pausedUntil_))
        accept();
}

bool SyslogConnections::read(Connection &connection, int reads) {
    char chunk[kStreamRead];
    held_ -= connection.decoder.held();
    bool open = true;
    for (int round = 0; round < reads; ++round) {
        const std::size_t wanted = std::min(sizeof chunk, connection.decoder.room());
        const ssize_t n = ::read(connection.fd, chunk, wanted);
        if (n > 0) {
            connection.decoder.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        connection.decoder.finish();
        open = false;
        break;
    }
    held_ += connection.decoder.held();
    return open;
}

void SyslogConnections::close(Connections::iterator connection, const char *why) {
    // why: kovalogd closes it. What the peer sent before is read first, so
    // that only what it had not sent yet is cut. Else the peer closed, and
    // the decoder is finished and empty.
    const bool cut = why != nullptr && read(*connection, kReadsPerTurn);
    // What read() counted last, whoever closes it.
    held_ -= connection->decoder.held();
    if (cut)
        connection->decoder.abandon(why);
    ::close(connection->fd);
    // Left in the list until the turn is over: others may point to it.
    connection->fd = -1;
    listenAgain();
}

bool SyslogConnections::closeIdleLongest(const char *why) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->fd < 0)
            continue;
        close(it, why);
        return true;
    }
    return false;
}

void SyslogConnections::listenAgain() { pause_ = std::chrono::milliseconds{0}; }

void SyslogConnections::accept() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (outOfDescriptors(errno)) {
                // Taken elsewhere: the listener stays readable, and is not
                // polled until a connection closes or the pause is over.
                pause_ = pause_.count() == 0 ? kFirstPause : std::min(2 * pause_, kLongestPause);
                pausedUntil_ = std::chrono::steady_clock::now() + pause_;
            }
            return;
        }
        pause_ = std::chrono::milliseconds{0};
        if (connections_.size() >= limit_) {
            closeIdleLongest("closed by kovalogd (over the connection limit)");
            connections_.remove_if([](const Connection &c) { return c.fd < 0; });
        }
        connections_.emplace_back(fd, pending_);
        // Even an empty decoder holds a little, and read() takes it off.
        held_ += connections_.back().decoder.held();
    }
}

void SyslogConnections::drainAll() {
    if (listenFd_ < 0)
        return;
    // New peers are refused and writers get EPIPE from here on, so that
    // what was written before is all read below.
    shutdown(listenFd_, SHUT_RD);
    const auto drain = [this](Connection &connection) {
        shutdown(connection.fd, SHUT_RD);
        // Shut, it ends once what was written is read.
        if (read(connection, std::numeric_limits<int>::max()))
            connection.decoder.finish();
    };
    for (Connection &connection : connections_)
        if (connection.fd >= 0)
            drain(connection);
    connections_.clear();
    held_ = 0;
    // The backlog one at a time: each closed before the next is accepted,
    // so that a process out of descriptors still reads them all.
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        Connection connection(fd, pending_);
        drain(connection);
    }
}

}  // namespace kovalogd

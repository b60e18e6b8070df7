// The syslog stream connections: accepted as long as the process has
// descriptors to spare, and held within the memory limits.
#ifndef KOVALOGD_SYSLOG_CONNECTIONS_H
#define KOVALOGD_SYSLOG_CONNECTIONS_H

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "received.h"
#include "syslog_frame_decoder.h"

namespace kovalogd {

class SyslogConnections {
public:
    // Each message goes to pending. listenFd may be -1 (no syslog socket).
    SyslogConnections(int listenFd, std::vector<Received> &pending);
    ~SyslogConnections();
    SyslogConnections(const SyslogConnections &) = delete;
    SyslogConnections &operator=(const SyslogConnections &) = delete;

    // Appends what to poll: the listener (unless it waits for a descriptor)
    // and every connection.
    void addPolled(std::vector<pollfd> &polled) const;
    // Milliseconds until the listener is tried again, or -1.
    int pollTimeout() const;
    // Serves what poll found ready in the entries addPolled appended from
    // first on. Between connections, keepGoing() may say to stop for now.
    void serve(const std::vector<pollfd> &polled, std::size_t first,
               const std::function<bool()> &keepGoing);
    // Reads every connection and what waits in the backlog to its end.
    void drainAll();

private:
    struct Connection;
    using Connections = std::list<Connection>;

    void accept();
    // Up to reads reads; false when the connection is finished.
    bool read(Connection &connection, int reads);
    void close(Connections::iterator connection, const char *why);
    // false when none is open.
    bool closeIdleLongest(const char *why);
    void listenAgain();

    int listenFd_;
    std::vector<Received> &pending_;
    // The one served last at the back: the front is the one idle longest.
    Connections connections_;
    std::size_t held_ = 0;  // the open connections' decoder buffers together
    // kMaxConnections, or fewer when the descriptor limit leaves fewer.
    const std::size_t limit_;
    // Set while accept has no descriptor to give: the peers wait in the
    // backlog until a connection closes or the pause is over.
    std::chrono::steady_clock::time_point pausedUntil_{};
    std::chrono::milliseconds pause_{0};
};

}  // namespace kovalogd

#endif

#include "channel/datagram_channel.h"

#include <unistd.h>

#include <cerrno>

namespace kovalog {

int connectionFor(const DatagramChannel &channel, CachedConnection::Seen &seen) noexcept {
    seen = channel.connection.current();
    if (seen.fd >= 0)
        return seen.fd;
    // Opened outside the open lock: the open reports its failures to the
    // host's syslog, which may wait.
    const int fresh = channel.open();
    if (fresh < 0)
        return -1;
    const int fd = channel.connection.install(fresh, seen);
    seen = channel.connection.current();
    seen.fd = fd;
    return fd;
}

ssize_t writeRetryingEintr(int fd, const void *bytes, size_t length) noexcept {
    ssize_t written;
    do
        written = write(fd, bytes, length);
    while (written == -1 && errno == EINTR);
    return written;
}

bool peerGone(int error) noexcept {
    return error == ECONNREFUSED || error == ECONNRESET || error == ENOTCONN || error == EPIPE;
}

namespace {

// The connection for the write once more; -1 with the step that failed.
// borrowed: another thread's replacement (now), not one this call opened.
int reopen(const DatagramChannel &channel, CachedConnection::Seen seen, Resend &failure,
           bool &borrowed, CachedConnection::Seen &now) noexcept {
    CachedConnection &connection = channel.connection;
    failure = Resend::ReopenFailed;
    borrowed = false;
    CachedConnection::Seen lost;
    switch (connection.takeLost(seen, lost)) {
    case CachedConnection::Loss::Replaced:
        // Changed since seen, and no change ever brings back a lost one: a
        // working connection now is a new one (else one is opened).
        now = connection.current();
        if (now.fd >= 0) {
            borrowed = true;
            return now.fd;
        }
        return connectionFor(channel, now);
    case CachedConnection::Loss::Alone: {
        // Only this call held it: closed here, by the entry's own rule.
        if (channel.closeLost != nullptr && channel.closeLost(seen.fd) < 0) {
            failure = Resend::CloseFailed;
            return -1;
        }
        const int fresh = channel.open();
        if (fresh < 0 && channel.keepsLost) {
            connection.install(seen.fd, connection.current());
            return -1;
        }
        if (channel.closeLost == nullptr)
            close(seen.fd);
        if (fresh < 0)
            return -1;
        return connection.install(fresh, connection.current());
    }
    case CachedConnection::Loss::Shared:
        break;
    }
    // Other calls hold the lost number: the new connection takes its place.
    const int fresh = channel.open();
    if (fresh < 0) {
        if (channel.keepsLost)
            connection.keepLost(lost);
        else
            connection.dropLost(lost);
        return -1;
    }
    return connection.install(fresh, lost);
}

}  // namespace

Resend resendAfterLoss(const DatagramChannel &channel, CachedConnection::Seen seen,
                       const void *bytes, size_t length) noexcept {
    for (int attempt = 0;; ++attempt) {
        Resend failure;
        bool borrowed;
        CachedConnection::Seen now;
        const int fd = reopen(channel, seen, failure, borrowed, now);
        if (fd < 0)
            return failure;
        if (writeRetryingEintr(fd, bytes, length) >= 0)
            return Resend::Written;
        // Another thread's replacement, lost in its turn before this write
        // (the daemon went again): this call's own reopen is still due.
        if (!peerGone(errno))
            return Resend::WriteFailed;
        if (!borrowed || attempt > 0)
            return Resend::LostAgain;
        seen = now;
    }
}

}  // namespace kovalog

#ifndef KOVALOG_COMMON_DATAGRAM_CHANNEL_H
#define KOVALOG_COMMON_DATAGRAM_CHANNEL_H

#include <stddef.h>
#include <sys/types.h>

#include "common/cached_connection.h"

namespace kovalog {

// A cached datagram connection to the log daemon with the entry's own way
// of opening it (and of saying why it could not) and of closing a lost one.
struct DatagramChannel {
    CachedConnection &connection;
    // A new connected socket, or -1 after the entry's own report.
    int (*open)() noexcept;
    // Closes a lost connection before the new one is opened: 0, or -1 after
    // the entry's own report. Null: the new one is opened first and the lost
    // one closed silently.
    int (*closeLost)(int fd) noexcept;
};

// The number to write on: the cached connection, or one opened now (and
// cached) when there is none. -1 when the open failed. seen: the connection
// written on, for resendAfterLoss.
int connectionFor(const DatagramChannel &channel, CachedConnection::Seen &seen) noexcept;

// One write, again when a signal interrupted it: the host's handlers may
// lack SA_RESTART, and a full daemon queue makes the write wait.
ssize_t writeRetryingEintr(int fd, const void *bytes, size_t length) noexcept;

// A write that failed with error found the daemon gone: refused (it was
// restarted) or not connected (the kernel disconnects a socket after a
// refusal).
bool peerGone(int error) noexcept;

// After a write on seen found the peer gone: opens the connection anew once
// and writes once more, and keeps nothing broken (a lost connection that
// could not be replaced is dropped). When another thread has replaced it
// meanwhile, the write goes once more on that one.
enum class Resend { Written, CloseFailed, ReopenFailed, WriteFailed };
Resend resendAfterLoss(const DatagramChannel &channel, CachedConnection::Seen seen,
                       const void *bytes, size_t length) noexcept;

}  // namespace kovalog

#endif

#ifndef KOVALOG_CHANNEL_DATAGRAM_CHANNEL_H
#define KOVALOG_CHANNEL_DATAGRAM_CHANNEL_H

#include <stddef.h>
#include <sys/types.h>

#include "channel/cached_connection.h"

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
    // When no new connection can be opened: true keeps the lost one (its
    // writes fail and are reported, and each later loss tries the reopen
    // again, as for a session that can no longer reach the path); false
    // drops it, so that the next call opens anew or fails.
    bool keepsLost;
};

// The number to write on: the cached connection, or one opened now (and
// cached) when there is none. -1 when the open failed. seen: the connection
// written on, for resendAfterLoss.
int connectionFor(const DatagramChannel &channel, CachedConnection::Seen &seen) noexcept;

// One write, again when a signal interrupted it: the host's handlers may
// lack SA_RESTART, and a full daemon queue makes the write wait.
ssize_t writeRetryingEintr(int fd, const void *bytes, size_t length) noexcept;

// A write that failed with error found the connection lost: refused (the
// daemon's socket was closed under it, as by a restart: the first writer
// waiting), reset (every other writer waiting then), not connected (the
// kernel disconnects a socket after a refusal) or broken (it was shut down
// after an earlier loss).
bool peerGone(int error) noexcept;

// After a write on seen found it lost: opens the connection anew once and
// writes once more, on a connection opened after the loss, never on the
// lost one. Every call that waited on the lost connection is served so:
// the first to find it lost replaces it in place, the others write on that
// replacement (or open their own while it is under way), and open their
// own once when that one was lost in its turn before they wrote. When no new one
// can be opened, the channel's keepsLost says what becomes of the lost one.
// LostAgain: the write once more found its new connection lost in its turn
// (the daemon went again): the record reached no daemon.
enum class Resend { Written, CloseFailed, ReopenFailed, WriteFailed, LostAgain };
Resend resendAfterLoss(const DatagramChannel &channel, CachedConnection::Seen seen,
                       const void *bytes, size_t length) noexcept;

}  // namespace kovalog

#endif

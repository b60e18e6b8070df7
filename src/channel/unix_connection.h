#ifndef KOVALOG_CHANNEL_UNIX_CONNECTION_H
#define KOVALOG_CHANNEL_UNIX_CONNECTION_H

#include <stddef.h>
#include <sys/un.h>
#include <time.h>

#include "kovalog.h"

namespace kovalog {

// How long a stream connection's connect, or one write of a frame, may
// wait for the syslog daemon: half a second. A healthy daemon accepts at
// once and keeps its end drained within milliseconds, so that a write
// never waits at all; only a daemon that has stopped taking connections or
// reading comes near this, and then each logging call gives up instead of
// hanging the host. Short, because the platform writer continues a short
// write once: a frame on a daemon that stopped reading waits twice this.
// The public header states it, as KOVALOG_SYSLOG_SEND_TIMEOUT_MS.
inline constexpr timespec kStreamSendTimeout{KOVALOG_SYSLOG_SEND_TIMEOUT_MS / 1000,
                                             KOVALOG_SYSLOG_SEND_TIMEOUT_MS % 1000 * 1'000'000};

// The largest frame that a connection used for one frame only writes
// without waiting: a new stream connection's send buffer is empty and, at
// the kernel's default size (net.core.wmem_default, 208 KiB), takes a
// frame many times this size in one write, however slowly the daemon
// reads. A frame that may be larger gets a connection that waits.
inline constexpr size_t kOneFrameWithoutWaiting = 16 * 1024;

enum class ConnectStep { None, Socket, Connect };

// The outcome of one connection attempt. On failure fd is -1, failedAt says
// which call failed and error holds its errno (read before the cleanup).
struct UnixConnection {
    int fd;
    ConnectStep failedAt;
    int error;
};

// A blocking, close-on-exec AF_UNIX socket of the given type, connected to
// address with its full size. A stream socket gets kStreamSendTimeout as its
// send time-out first, which bounds its connect too (a failure to set it is
// the socket step's). A connect interrupted by a signal goes on, within the
// same bound. A socket whose connect fails is closed.
UnixConnection connectUnix(int type, const sockaddr_un &address) noexcept;

// A close-on-exec stream connection to address for one frame of at most
// frameBytes, with the same bound as connectUnix's on its connect and
// write, but on the usual path without a system call of its own: the
// socket is made non-blocking, and only a connect that finds the
// listener's queue full waits in the kernel (blocking then, with
// kStreamSendTimeout, as connectUnix's), so that a burst of events on a
// busy daemon waits its turn. A frame larger than kOneFrameWithoutWaiting
// gets connectUnix's connection. Failures as connectUnix's.
UnixConnection connectForOneFrame(const sockaddr_un &address, size_t frameBytes) noexcept;

}  // namespace kovalog

#endif

#include "channel/unix_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_guard.h"

namespace kovalog {

namespace {

constexpr long kNanosecondsPerSecond = 1'000'000'000;

UnixConnection failed(int fd, ConnectStep step) noexcept {
    const ErrnoGuard error;
    close(fd);
    return {-1, step, error.saved()};
}

bool setSendTimeout(int fd, const timespec &timeout) noexcept {
    const timeval value{timeout.tv_sec, static_cast<suseconds_t>(timeout.tv_nsec / 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

timespec now() noexcept {
    timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

timespec later(timespec time, const timespec &by) noexcept {
    time.tv_sec += by.tv_sec;
    time.tv_nsec += by.tv_nsec;
    if (time.tv_nsec >= kNanosecondsPerSecond) {
        ++time.tv_sec;
        time.tv_nsec -= kNanosecondsPerSecond;
    }
    return time;
}

// What is left until deadline; false when nothing (less than a microsecond,
// which SO_SNDTIMEO would take as no time-out at all).
bool leftUntil(const timespec &deadline, timespec &left) noexcept {
    const timespec time = now();
    left.tv_sec = deadline.tv_sec - time.tv_sec;
    left.tv_nsec = deadline.tv_nsec - time.tv_nsec;
    if (left.tv_nsec < 0) {
        --left.tv_sec;
        left.tv_nsec += kNanosecondsPerSecond;
    }
    return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec >= 1000);
}

int connectTo(int fd, const sockaddr_un &address) noexcept {
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// The connect of a blocking stream socket whose send time-out is
// kStreamSendTimeout, which bounds its wait for room in the listener's
// queue. A signal ends that wait with EINTR: the connect goes on for what
// is left of the bound, and the socket keeps the whole bound for its
// writes. Past the bound it fails as a timed-out connect does, with EAGAIN.
bool connectWithin(int fd, const sockaddr_un &address) noexcept {
    const timespec deadline = later(now(), kStreamSendTimeout);
    bool shortened = false;
    while (connectTo(fd, address) == -1) {
        if (errno != EINTR)
            return false;
        timespec left;
        if (!leftUntil(deadline, left)) {
            errno = EAGAIN;
            return false;
        }
        if (!setSendTimeout(fd, left))
            return false;
        shortened = true;
    }
    return !shortened || setSendTimeout(fd, kStreamSendTimeout);
}

}  // namespace

UnixConnection connectUnix(int type, const sockaddr_un &address) noexcept {
    // Close-on-exec: a log channel inherited by a program the host runs
    // would let that program write records in the host's name.
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-1, ConnectStep::Socket, errno};
    if (type == SOCK_STREAM) {
        if (!setSendTimeout(fd, kStreamSendTimeout))
            return failed(fd, ConnectStep::Socket);
        if (!connectWithin(fd, address))
            return failed(fd, ConnectStep::Connect);
        return {fd, ConnectStep::None, 0};
    }
    // A datagram connect does not wait; a signal may still end it early.
    int connected;
    do
        connected = connectTo(fd, address);
    while (connected == -1 && errno == EINTR);
    if (connected == -1)
        return failed(fd, ConnectStep::Connect);
    return {fd, ConnectStep::None, 0};
}

UnixConnection connectForOneFrame(const sockaddr_un &address, size_t frameBytes) noexcept {
    if (frameBytes > kOneFrameWithoutWaiting)
        return connectUnix(SOCK_STREAM, address);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {-1, ConnectStep::Socket, errno};
    int connected;
    do
        connected = connectTo(fd, address);
    while (connected == -1 && errno == EINTR);
    if (connected == 0)
        return {fd, ConnectStep::None, 0};
    // A non-blocking connect fails with EAGAIN when the listener's queue is
    // full: wait for room as a blocking one does.
    if (errno != EAGAIN)
        return failed(fd, ConnectStep::Connect);
    if (!setSendTimeout(fd, kStreamSendTimeout) || fcntl(fd, F_SETFL, 0) == -1)
        return failed(fd, ConnectStep::Socket);
    if (!connectWithin(fd, address))
        return failed(fd, ConnectStep::Connect);
    return {fd, ConnectStep::None, 0};
}

}  // namespace kovalog

#include "common/unix_connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kovalog {

namespace {

UnixConnection failed(int fd, ConnectStep step) noexcept {
    const int error = errno;
    close(fd);
    errno = error;
    return {-1, step, error};
}

}  // namespace

UnixConnection connectUnix(int type, const sockaddr_un &address) noexcept {
    // Close-on-exec: a log channel inherited by a program the host runs
    // would let that program write records in the host's name.
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-1, ConnectStep::Socket, errno};
    if (type == SOCK_STREAM) {
        const timeval timeout{kStreamSendTimeout.tv_sec, kStreamSendTimeout.tv_nsec / 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == -1)
            return failed(fd, ConnectStep::Socket);
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1)
        return failed(fd, ConnectStep::Connect);
    return {fd, ConnectStep::None, 0};
}

}  // namespace kovalog

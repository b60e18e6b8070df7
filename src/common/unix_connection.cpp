#include "common/unix_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kovalog {

UnixConnection connectUnix(int type, const sockaddr_un &address) noexcept {
    // Close-on-exec: a log channel inherited by a program the host runs
    // would let that program write records in the host's name.
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-1, ConnectStep::Socket, errno};
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        const int error = errno;
        close(fd);
        errno = error;
        return {-1, ConnectStep::Connect, error};
    }
    return {fd, ConnectStep::None, 0};
}

}  // namespace kovalog

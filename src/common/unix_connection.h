#ifndef KOVALOG_COMMON_UNIX_CONNECTION_H
#define KOVALOG_COMMON_UNIX_CONNECTION_H

#include <sys/un.h>

namespace kovalog {

enum class ConnectStep { None, Socket, Connect };

// The outcome of one connection attempt. On failure fd is -1, failedAt says
// which call failed and error holds its errno (read before the cleanup).
struct UnixConnection {
    int fd;
    ConnectStep failedAt;
    int error;
};

// A blocking, close-on-exec AF_UNIX socket of the given type, connected to
// address with its full size. A socket whose connect fails is closed.
UnixConnection connectUnix(int type, const sockaddr_un &address) noexcept;

}  // namespace kovalog

#endif

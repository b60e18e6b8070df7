// The binding step of the harness's peers and of a test's own listener.
#ifndef HARNESS_UNIX_SOCKET_H
#define HARNESS_UNIX_SOCKET_H

#include "harness/sys.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

// A socket of type (SOCK_CLOEXEC added) bound at path, a file left there by
// an earlier peer removed first. On failure -1 with errno kept, and failed
// names the step for the caller's message ("PATH", "socket", "bind PATH").
inline int bindUnixSocket(const std::string &path, int type, std::string &failed) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        failed = path;
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = sys::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed = "socket";
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int error = errno;
        sys::close(fd);
        failed = "bind " + path;
        errno = error;
        return -1;
    }
    return fd;
}

// A stream socket listening at path with the given backlog, for a test
// that accepts when it chooses; -1 on failure.
inline int listenUnixStream(const std::string &path, int backlog) {
    std::string failed;
    const int fd = bindUnixSocket(path, SOCK_STREAM, failed);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        sys::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace harness

#endif

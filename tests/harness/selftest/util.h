// Small clients for the harness's own tests: the test plays the library.
#ifndef HARNESS_SELFTEST_UTIL_H
#define HARNESS_SELFTEST_UTIL_H

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace selftest {

// A socket of type connected to path (through the interposed connect, so
// fixed paths are redirected): the descriptor, or -1 with errno set.
inline int connectTo(int type, const std::string &path) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

inline std::string frame(const std::string &message) {
    return std::to_string(message.size()) + " " + message;
}

}  // namespace selftest

#endif

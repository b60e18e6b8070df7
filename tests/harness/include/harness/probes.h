// Small probes that several test directories use: this process's
// descriptors and the Unix peers they are connected to, waiting for a
// condition, and the "UNIT<open>LINE<close>REST" texts the library logs.
#ifndef HARNESS_PROBES_H
#define HARNESS_PROBES_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

// SO_TYPE of fd (SOCK_DGRAM, SOCK_STREAM, ...), or -1 when fd is no socket.
inline int socketType(int fd) {
    int type = -1;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return -1;
    return type;
}

inline bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A descriptor of this process connected to a Unix socket with a path.
struct UnixPeer {
    int fd;
    int type;  // SO_TYPE
    std::string path;
};

// Calls visit(fd) for every open descriptor of this process but the one
// that reads /proc/self/fd; false when that directory cannot be read.
template <typename Visit>
bool forEachOpenDescriptor(Visit visit) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            visit(fd);
    }
    closedir(dir);
    return true;
}

inline std::string unixPath(const sockaddr_un &address) {
    return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}

// Every descriptor of this process that has a Unix peer, in /proc/self/fd
// order. Bound or accepted sockets have no peer path and are not listed.
inline std::vector<UnixPeer> unixPeers() {
    std::vector<UnixPeer> found;
    forEachOpenDescriptor([&](int fd) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
            peer.sun_family == AF_UNIX)
            found.push_back({fd, socketType(fd), unixPath(peer)});
    });
    return found;
}

// The descriptors whose peer is path with socket type type.
inline std::vector<int> connectedTo(const std::string &path, int type) {
    std::vector<int> fds;
    for (const auto &peer : unixPeers())
        if (peer.path == path && peer.type == type)
            fds.push_back(peer.fd);
    return fds;
}

// Open descriptors of this process, less those bound at path (a peer's
// listening socket and the ends it accepted, which its own thread may close
// at any time; one closed while it is counted is left out). -1 when
// /proc/self/fd cannot be read.
inline int descriptorsBesides(const std::string &path) {
    int count = 0;
    const bool read = forEachOpenDescriptor([&](int fd) {
        sockaddr_un name{};
        socklen_t length = sizeof name;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length) == 0) {
            if (name.sun_family == AF_UNIX && unixPath(name) == path)
                return;
        } else if (errno == EBADF) {
            return;
        }
        ++count;
    });
    return read ? count : -1;
}

// Polls done until it holds (true) or timeout passes (false): a bound for
// what another thread or process does, never a measurement.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The LINE of text when text is exactly open, decimal digits, close, rest
// (e.g. "ftpxfer (", ") " for "ftpxfer (LINE) rest"); nullopt otherwise.
inline std::optional<int> lineBetween(std::string_view text, std::string_view open,
                                      std::string_view close, std::string_view rest) {
    if (text.substr(0, open.size()) != open)
        return std::nullopt;
    size_t i = open.size(), digits = 0;
    int line = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        line = line * 10 + (text[i++] - '0');
        ++digits;
    }
    if (digits == 0 || text.substr(i, close.size()) != close ||
        text.substr(i + close.size()) != rest)
        return std::nullopt;
    return line;
}

inline std::string errorText(int error) { return std::strerror(error); }

}  // namespace harness

#endif

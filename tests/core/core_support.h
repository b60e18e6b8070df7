// Shared by the core entry's tests: the usual event, the library's daemon
// connections found by their peer, and the "fileoperationlogxfer (LINE) ..."
// texts taken apart.
#ifndef KOVALOG_TESTS_CORE_SUPPORT_H
#define KOVALOG_TESTS_CORE_SUPPORT_H

#include "harness/harness.h"
#include "kovalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace core {

using namespace std::chrono_literals;
using harness::Call;
using harness::Caller;

// The usual event and the 29 bytes it becomes.
inline int logEvent(const char *ip = "10.0.0.7") {
    return KOVALogXferLog(ip, "u1", "e1", 1024, "/a/b", 0, 4);
}
inline const std::string kRecord = harness::tabs({"<4>10.0.0.7", "u1", "e1", "1024", "/a/b", "0"});

inline int sendRecord(const std::string &bytes) { return XferLogSend(bytes.data(), bytes.size()); }

inline int socketType(int fd) {
    int type = -1;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return -1;
    return type;
}

// Datagram sockets of this process connected to the root's log daemon. The
// receiver's own socket is bound, never connected, so these are the library's.
inline std::vector<int> daemonConnections(const harness::TestRoot &root) {
    std::vector<int> found;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    const int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) continue;
        if (peer.sun_family != AF_UNIX || socketType(fd) != SOCK_DGRAM) continue;
        if (std::string(peer.sun_path, strnlen(peer.sun_path, sizeof peer.sun_path)) ==
            root.daemonSocketPath())
            found.push_back(fd);
    }
    closedir(dir);
    return found;
}

// The library's one daemon connection, or -1 when there is not exactly one.
inline int cachedSocket(const harness::TestRoot &root) {
    const auto fds = daemonConnections(root);
    return fds.size() == 1 ? fds[0] : -1;
}

inline bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = 2s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The LINE of "fileoperationlogxfer (LINE) rest", or nullopt when text is
// not exactly that.
inline std::optional<int> lineOf(std::string_view text, std::string_view rest) {
    constexpr std::string_view head = "fileoperationlogxfer (";
    if (text.substr(0, head.size()) != head) return std::nullopt;
    size_t i = head.size(), digits = 0;
    int line = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        line = line * 10 + (text[i++] - '0');
        ++digits;
    }
    if (digits == 0 || text.substr(i, 2) != ") " || text.substr(i + 2) != rest) return std::nullopt;
    return line;
}

inline std::string errorText(int error) { return std::strerror(error); }

// The captured records' levels and texts, in order, for whole-list checks.
struct Logged {
    int level;
    std::string text;
    bool operator==(const Logged &) const = default;
};
inline std::vector<Logged> logged() {
    std::vector<Logged> out;
    for (const auto &r : harness::syslogRecords()) out.push_back({r.level, r.text});
    return out;
}

inline std::ostream &operator<<(std::ostream &os, const Logged &l) {
    return os << "<" << l.level << "> " << l.text;
}

// The parameters of the messages that carry a unit and line.
inline const std::string kNoDaemon =
    "Failed to connect to /var/run/kovalogd (" + errorText(ENOENT) + ")";
inline constexpr std::string_view kOpenFailed = "KOVALogSocketOpen Failed";
inline constexpr std::string_view kBadParameter = "Bad parameter.";

class CoreTest : public harness::RootedTest {};

} // namespace core

#endif

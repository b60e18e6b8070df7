// Shared by the FTP entry's tests: the entry called with the usual event,
// the process's sockets found by their peer, and the "ftpxfer (LINE) ..."
// texts taken apart.
#ifndef KOVALOG_TESTS_FTP_SUPPORT_H
#define KOVALOG_TESTS_FTP_SUPPORT_H

#include "harness/harness.h"
#include "kovalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ftp {

using namespace std::chrono_literals;
using harness::Call;
using harness::Caller;

// The usual event and the 29 bytes it becomes.
inline int logEvent(const char *ip = "10.0.0.7") {
    return KOVALogFTPXferLog(ip, "u1", "e1", 1024, "/a/b", 0, 0);
}
inline int connectOnly() {
    return KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1);
}
inline const std::string kRecord = harness::tabs({"<1>10.0.0.7", "u1", "e1", "1024", "/a/b", "0"});

// Sockets of this process connected to one of the root's two peers. The
// peers' own sockets are bound or accepted, never connected to these paths,
// so what is found here belongs to the library.
struct Connections {
    std::vector<int> toDaemon; // datagram, to ROOT/var/run/kovalogd
    std::vector<int> toSyslog; // stream, to ROOT/var/run/syslog
};

inline int socketType(int fd) {
    int type = -1;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return -1;
    return type;
}

inline Connections connections(const harness::TestRoot &root) {
    Connections found;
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
        if (peer.sun_family != AF_UNIX) continue;
        const std::string path(peer.sun_path, strnlen(peer.sun_path, sizeof peer.sun_path));
        if (path == root.daemonSocketPath() && socketType(fd) == SOCK_DGRAM)
            found.toDaemon.push_back(fd);
        else if (path == root.syslogSocketPath() && socketType(fd) == SOCK_STREAM)
            found.toSyslog.push_back(fd);
    }
    closedir(dir);
    return found;
}

// The single connection of each kind, or -1 when there is not exactly one.
inline int onlyOne(const std::vector<int> &fds) { return fds.size() == 1 ? fds[0] : -1; }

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

// The LINE of "ftpxfer (LINE) rest", or nullopt when text is not that.
inline std::optional<int> lineOf(std::string_view text, std::string_view rest) {
    constexpr std::string_view head = "ftpxfer (";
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

// The one captured record, when there is exactly one.
inline std::optional<harness::SyslogRecord> onlyRecord() {
    auto records = harness::syslogRecords();
    if (records.size() != 1) return std::nullopt;
    return records[0];
}

inline std::string errorText(int error) { return std::strerror(error); }

// Socket calls made by libkovalog, and the writes of the platform's syslog
// writer on its behalf (the peers' own calls are not counted).
inline long socketWork() {
    return harness::callCount(Call::Socket, Caller::Kovalog) +
           harness::callCount(Call::Connect, Caller::Kovalog) +
           harness::callCount(Call::Write, Caller::Kovalog) +
           harness::callCount(Call::Writev, Caller::Kovalog) +
           harness::callCount(Call::Writev, Caller::Kovasdk) +
           harness::callCount(Call::Close, Caller::Kovalog);
}

class FtpTest : public harness::RootedTest {};

} // namespace ftp

#endif

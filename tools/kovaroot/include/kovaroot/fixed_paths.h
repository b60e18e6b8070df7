// The machine paths that libkovalog and its platform libraries use, shared by
// the redirector and by the test harness that refuses to let them through.
#ifndef KOVAROOT_FIXED_PATHS_H
#define KOVAROOT_FIXED_PATHS_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "common/fixed_path_names.h"

namespace kovaroot {

// The variable that names the directory standing in for "/".
inline constexpr const char kRootVariable[] = "KOVALOG_ROOT";
// Set to "off" at the start of a process, the redirector leaves its syslog
// (the syslog() family and /dev/log) to the C library and the machine: for a
// program that measures that very path in a /dev of its own.
inline constexpr const char kSyslogVariable[] = "KOVAROOT_SYSLOG";
inline constexpr const char kSyslogOff[] = "off";

// The C library's syslog socket: the library's own diagnostics go through
// the host's syslog(), and some hosts write to it with a client of their own.
inline constexpr const char kDevLogPath[] = "/dev/log";

inline constexpr const char *kSocketPaths[] = {kovalog::kLogDaemonPath, kovalog::kSyslogPath,
                                               kDevLogPath};
inline constexpr const char *kFilePrefixes[] = {kovalog::kLevelConfFolder,
                                                kovalog::kClientConfFolder};

inline constexpr std::size_t kSunPathSize = sizeof(sockaddr_un::sun_path);

inline bool isFixedFilePath(const char *path) noexcept {
    // One byte test first: this sits on every open of the process.
    if (path == nullptr || path[0] != '/')
        return false;
    for (const char *prefix : kFilePrefixes)
        if (std::strncmp(path, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

// The socket path named by addr when it is one of the fixed AF_UNIX paths,
// else null. Abstract and unnamed addresses never match.
inline const char *fixedSocketPath(const sockaddr *addr, socklen_t len) noexcept {
    if (addr == nullptr || len <= offsetof(sockaddr_un, sun_path) || addr->sa_family != AF_UNIX)
        return nullptr;
    const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
    std::size_t room = len - offsetof(sockaddr_un, sun_path);
    if (room > kSunPathSize)
        room = kSunPathSize;
    for (const char *fixed : kSocketPaths) {
        std::size_t n = std::strlen(fixed);
        // The caller's length may or may not count the NUL.
        if (room >= n && std::memcmp(un->sun_path, fixed, n) == 0 &&
            (room == n || un->sun_path[n] == '\0'))
            return fixed;
    }
    return nullptr;
}

// The root directory, read at every call so that a process may set it late.
inline const char *root() noexcept {
    const char *r = std::getenv(kRootVariable);
    return (r != nullptr && r[0] != '\0') ? r : nullptr;
}

}  // namespace kovaroot

#endif

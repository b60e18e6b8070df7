// The system's fixed paths and the library's socket addresses for them.
#ifndef KOVALOG_COMMON_FIXED_PATHS_H
#define KOVALOG_COMMON_FIXED_PATHS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "common/fixed_path_names.h"

namespace kovalog {

// A whole zeroed address, so that connect can be given its full size.
constexpr sockaddr_un unixAddress(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    for (std::size_t i = 0; i < path.size() && i + 1 < sizeof address.sun_path; ++i)
        address.sun_path[i] = path[i];
    return address;
}

inline constexpr sockaddr_un kLogDaemonAddress = unixAddress(kLogDaemonPath);
inline constexpr sockaddr_un kSyslogAddress = unixAddress(kSyslogPath);

}  // namespace kovalog

#endif

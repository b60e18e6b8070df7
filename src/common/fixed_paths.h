// The system's fixed paths. Dev hosts and tests reach them through the
// kovaroot path redirector instead of changing them here.
#ifndef KOVALOG_COMMON_FIXED_PATHS_H
#define KOVALOG_COMMON_FIXED_PATHS_H

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace kovalog {

inline constexpr char kLogDaemonPath[] = "/var/run/kovalogd";
inline constexpr char kSyslogPath[] = "/var/run/syslog";
inline constexpr char kClientConfPath[] = "/var/packages/EventDepot/etc/client.conf";
inline constexpr char kLevelConfPath[] = "/usr/kova/etc/xferloglevel.conf";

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

// The system's fixed paths, spelt once for the library, the path redirector
// and the benchmark. Dev hosts and tests reach them through the kovaroot
// path redirector instead of changing them here.
#ifndef KOVALOG_COMMON_FIXED_PATH_NAMES_H
#define KOVALOG_COMMON_FIXED_PATH_NAMES_H

#include <string_view>

namespace kovalog {

inline constexpr char kLogDaemonPath[] = "/var/run/kovalogd";
inline constexpr char kSyslogPath[] = "/var/run/syslog";

// The configuration files, and the folders the redirector moves whole.
inline constexpr char kClientConfFolder[] = "/var/packages/EventDepot/etc/";
inline constexpr char kClientConfPath[] = "/var/packages/EventDepot/etc/client.conf";
inline constexpr char kLevelConfFolder[] = "/usr/kova/etc/";
inline constexpr char kLevelConfPath[] = "/usr/kova/etc/xferloglevel.conf";
static_assert(std::string_view(kClientConfPath).starts_with(kClientConfFolder));
static_assert(std::string_view(kLevelConfPath).starts_with(kLevelConfFolder));

}  // namespace kovalog

#endif

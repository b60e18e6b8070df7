#ifndef KOVALOG_COMMON_IS_VALID_IP_H
#define KOVALOG_COMMON_IS_VALID_IP_H

namespace kovalog {

// IsValidIP's answer for ip: AF_INET for a dotted quad, AF_INET6 for an
// IPv6 text, 0 for anything else or null. Read exactly as inet_pton would.
int addressFamilyOf(const char *ip) noexcept;

}  // namespace kovalog

#endif

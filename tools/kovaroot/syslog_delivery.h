// Where a message made under the root goes: a datagram to ROOT/dev/log when
// something receives there, else a line appended to ROOT/diagnostics.log.
// A receiver that is behind gets a quarter of a second to make room; then
// the message goes to the file rather than hold up the host.
#ifndef KOVAROOT_SYSLOG_DELIVERY_H
#define KOVAROOT_SYSLOG_DELIVERY_H

#include <cstddef>

namespace kovaroot {

inline constexpr const char kDiagnosticsFile[] = "/diagnostics.log";

// Neither errno nor any descriptor of the host's is changed.
void deliver(const char *root, const char *message, std::size_t length) noexcept;

} // namespace kovaroot

#endif

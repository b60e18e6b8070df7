// Where a message made under the root goes: a datagram to ROOT/dev/log when
// something receives there, else a line appended to ROOT/diagnostics.log.
// A receiver that is behind gets a quarter of a second to make room; then
// the message goes to the file rather than hold up the host.
//
// As the C library keeps its /dev/log connection, the last socket and file
// used are kept (close-on-exec, at most one of each) until closelog(): a
// process that chroots out of sight of ROOT goes on writing through them.
#ifndef KOVAROOT_SYSLOG_DELIVERY_H
#define KOVAROOT_SYSLOG_DELIVERY_H

#include <cstddef>

namespace kovaroot {

inline constexpr const char kDiagnosticsFile[] = "/diagnostics.log";

// errno is left as it was.
void deliver(const char *root, const char *message, std::size_t length) noexcept;
// openlog(LOG_NDELAY): the socket, or else the file, opened now.
void openDelivery(const char *root) noexcept;
// closelog(): what is kept is closed.
void closeDelivery() noexcept;

}  // namespace kovaroot

#endif

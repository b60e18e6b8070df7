// What kovalogd holds in memory at most, whoever writes to its sockets (they
// are open to every local user). --help and the README state the same.
#ifndef KOVALOGD_MEMORY_LIMITS_H
#define KOVALOGD_MEMORY_LIMITS_H

#include <cstddef>

#include "syslog_frame_decoder.h"

namespace kovalogd {

// Open syslog connections (fewer when the descriptor limit leaves fewer); a
// new one beyond closes the one idle longest.
inline constexpr std::size_t kMaxConnections = 512;
// Unfinished frames of all connections together (each holds at most
// kMaxDecoderBuffer); beyond, the connection idle longest is closed.
inline constexpr std::size_t kMaxHeldByConnections = 64 << 20;
// Received and not yet stored; beyond, the sockets are not read until the
// database has caught up, so that senders wait in the kernel's queues. Kept
// small: it is also what a failing database leaves for the spill file.
inline constexpr std::size_t kMaxWaitingForStore = 2 << 20;

}  // namespace kovalogd

#endif

#ifndef KOVALOG_COMMON_WRITE_RETRYING_H
#define KOVALOG_COMMON_WRITE_RETRYING_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

namespace kovalog {

// One datagram write on the descriptor held in *fd, written again when a
// signal interrupted it: the host's handlers may lack SA_RESTART, and a full
// daemon queue makes the write wait. *fd is read anew for each attempt, as a
// SIGPIPE handler may have dropped it meanwhile.
ssize_t writeRetryingEintr(const volatile sig_atomic_t *fd, const void *bytes, size_t length) noexcept;

}  // namespace kovalog

#endif

/*
 * Repeats one write() until it ends in something other than EINTR.
 */
#include "common/write_retrying.h"

#include <unistd.h>

#include <cerrno>

namespace kovalog {

ssize_t writeRetryingEintr(const volatile sig_atomic_t *fd, const void *bytes, size_t length) noexcept {
    ssize_t written;
    do
        written = write(*fd, bytes, length);
    while (written == -1 && errno == EINTR);
    // Any other error is still in errno for the caller.
    return written;
}

}  // namespace kovalog

/* Preloaded into smbd to have it copy as between two file systems:
 * copy_file_range(2) answers EXDEV, and smbd's server-side copy falls back
 * to its own reads and writes. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t length,
                        unsigned int flags) {
    (void)in;
    (void)in_offset;
    (void)out;
    (void)out_offset;
    (void)length;
    (void)flags;
    errno = EXDEV;
    return -1;
}

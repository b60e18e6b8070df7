// The real libc functions behind the harness's interposers: the harness's
// peers use them so that their own calls are neither counted nor failed.
#ifndef HARNESS_SYS_H
#define HARNESS_SYS_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace harness::sys {

int socket(int domain, int type, int protocol);
int connect(int fd, const sockaddr *addr, socklen_t len);
ssize_t write(int fd, const void *buffer, size_t length);
ssize_t writev(int fd, const iovec *iov, int count);
int close(int fd);
int shutdown(int fd, int how);

// Writes all of length bytes (retrying short writes and EINTR): true when done.
bool writeAll(int fd, const void *buffer, size_t length);

}  // namespace harness::sys

#endif

#ifndef KOVALOG_COMMON_ERRNO_GUARD_H
#define KOVALOG_COMMON_ERRNO_GUARD_H

#include <cerrno>

namespace kovalog {

// Keeps errno as it was at construction and puts it back at scope exit, so
// that the calls made in between (a close, a log line, a signal wait) do not
// change what the caller sees. In a signal handler it keeps the interrupted
// call's errno for the host.
class ErrnoGuard {
public:
    ErrnoGuard() noexcept : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;

    // The errno that will be put back.
    int saved() const noexcept { return saved_; }

private:
    int saved_;
};

}  // namespace kovalog

#endif

// libkovaroot.so: an LD_PRELOAD module that moves libkovalog's fixed paths
// under $KOVALOG_ROOT, so that a developer or a test can run the shipped
// library without root and without touching the machine's daemons.
//
// It sits on the library's send path: no heap, no stdio, stack buffers only,
// and the common case (a path that is not ours) costs one compare.
#include "kovaroot/fixed_paths.h"
#include "kovaroot/path_calls.h"
#include "next_definition.h"
#include "rooted_path.h"
#include "syslog_switch.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define KOVAROOT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Either the caller's path, or ROOT + path in buffer; null with errno set
// when the result would not fit.
const char *redirectFile(const char *path, char (&buffer)[PATH_MAX]) {
    if (!kovaroot::isFixedFilePath(path))
        return path;
    const char *r = kovaroot::root();
    if (r == nullptr)
        return path;
    if (kovaroot::joinRoot(r, path, buffer, sizeof buffer) == 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return buffer;
}

enum class Redirect { Unchanged, Moved, TooLong };

Redirect redirectSocket(const sockaddr *addr, socklen_t len, sockaddr_un &out,
                        socklen_t &outLength) {
    const char *fixed = kovaroot::fixedSocketPath(addr, len);
    if (fixed == nullptr)
        return Redirect::Unchanged;
    if (std::strcmp(fixed, kovaroot::kDevLogPath) == 0 && kovaroot::syslogLeftToTheMachine())
        return Redirect::Unchanged;
    const char *r = kovaroot::root();
    if (r == nullptr)
        return Redirect::Unchanged;
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    const std::size_t length = kovaroot::joinRoot(r, fixed, out.sun_path, sizeof out.sun_path);
    if (length == 0)
        return Redirect::TooLong;
    outLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    return Redirect::Moved;
}

// The mode argument of open and openat: only a call that creates a file
// passes one, so only then is it read.
mode_t modeArgument(int flags, va_list arguments) {
    const bool given = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return given ? static_cast<mode_t>(va_arg(arguments, unsigned int)) : 0;
}

using namespace kovaroot::calls;

ConnectFn next_connect, next_bind;
SendtoFn next_sendto;
SendmsgFn next_sendmsg;
OpenFn next_open, next_open64;
OpenatFn next_openat, next_openat64;
Open2Fn next___open_2, next___open64_2;
Openat2Fn next___openat_2, next___openat64_2;
FopenFn next_fopen, next_fopen64;
StatFn next_stat, next_lstat;
Stat64Fn next_stat64, next_lstat64;
AccessFn next_access;

int addressCall(ConnectFn fn, int fd, const sockaddr *addr, socklen_t len) {
    sockaddr_un moved;
    socklen_t movedLength;
    switch (redirectSocket(addr, len, moved, movedLength)) {
    case Redirect::Unchanged:
        return fn(fd, addr, len);
    case Redirect::Moved:
        return fn(fd, reinterpret_cast<sockaddr *>(&moved), movedLength);
    case Redirect::TooLong:
        break;
    }
    errno = ENAMETOOLONG;
    return -1;
}

}  // namespace

// Lets the test harness see that the redirector is in place.
KOVAROOT_EXPORT int kovaroot_active(void) { return 1; }

KOVAROOT_EXPORT int connect(int fd, const sockaddr *addr, socklen_t len) {
    return addressCall(NEXT(connect), fd, addr, len);
}

KOVAROOT_EXPORT int bind(int fd, const sockaddr *addr, socklen_t len) {
    return addressCall(NEXT(bind), fd, addr, len);
}

KOVAROOT_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *addr,
                               socklen_t len) {
    sockaddr_un moved;
    socklen_t movedLength;
    switch (redirectSocket(addr, len, moved, movedLength)) {
    case Redirect::Unchanged:
        return NEXT(sendto)(fd, buf, n, flags, addr, len);
    case Redirect::Moved:
        return NEXT(sendto)(fd, buf, n, flags, reinterpret_cast<sockaddr *>(&moved), movedLength);
    case Redirect::TooLong:
        break;
    }
    errno = ENAMETOOLONG;
    return -1;
}

KOVAROOT_EXPORT ssize_t sendmsg(int fd, const msghdr *msg, int flags) {
    if (msg == nullptr)
        return NEXT(sendmsg)(fd, msg, flags);
    sockaddr_un moved;
    socklen_t movedLength;
    switch (redirectSocket(static_cast<const sockaddr *>(msg->msg_name), msg->msg_namelen, moved,
                           movedLength)) {
    case Redirect::Unchanged:
        return NEXT(sendmsg)(fd, msg, flags);
    case Redirect::Moved: {
        msghdr copy = *msg;
        copy.msg_name = &moved;
        copy.msg_namelen = movedLength;
        return NEXT(sendmsg)(fd, &copy, flags);
    }
    case Redirect::TooLong:
        break;
    }
    errno = ENAMETOOLONG;
    return -1;
}

#define KOVAROOT_PATH_OR_FAIL(failure)               \
    char buffer[PATH_MAX];                           \
    const char *target = redirectFile(path, buffer); \
    if (target == nullptr)                           \
    return failure

// Declares `mode`, from the arguments after `last`.
#define KOVAROOT_MODE_AFTER(last)                      \
    va_list arguments;                                 \
    va_start(arguments, last);                         \
    const mode_t mode = modeArgument(last, arguments); \
    va_end(arguments)

KOVAROOT_EXPORT int open(const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_PATH_OR_FAIL(-1);
    return NEXT(open)(target, flags, mode);
}

KOVAROOT_EXPORT int open64(const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_PATH_OR_FAIL(-1);
    return NEXT(open64)(target, flags, mode);
}

// An absolute path ignores dirfd, so only the path needs moving.
KOVAROOT_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_PATH_OR_FAIL(-1);
    return NEXT(openat)(dirfd, target, flags, mode);
}

KOVAROOT_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_PATH_OR_FAIL(-1);
    return NEXT(openat64)(dirfd, target, flags, mode);
}

// Defines the interposer of a call whose path comes first, followed by one
// other argument, that fails with `failure` when the moved path is too long.
#define KOVAROOT_PATH_CALL(Result, name, Argument, failure)            \
    KOVAROOT_EXPORT Result name(const char *path, Argument argument) { \
        KOVAROOT_PATH_OR_FAIL(failure);                                \
        return NEXT(name)(target, argument);                           \
    }

// The _FORTIFY_SOURCE entry points of open.
KOVAROOT_PATH_CALL(int, __open_2, int, -1)
KOVAROOT_PATH_CALL(int, __open64_2, int, -1)

KOVAROOT_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    KOVAROOT_PATH_OR_FAIL(-1);
    return NEXT(__openat_2)(dirfd, target, flags);
}

KOVAROOT_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    KOVAROOT_PATH_OR_FAIL(-1);
    return NEXT(__openat64_2)(dirfd, target, flags);
}

KOVAROOT_PATH_CALL(FILE *, fopen, const char *, nullptr)
KOVAROOT_PATH_CALL(FILE *, fopen64, const char *, nullptr)
KOVAROOT_PATH_CALL(int, stat, struct stat *, -1)
KOVAROOT_PATH_CALL(int, lstat, struct stat *, -1)
KOVAROOT_PATH_CALL(int, stat64, struct stat64 *, -1)
KOVAROOT_PATH_CALL(int, lstat64, struct stat64 *, -1)
KOVAROOT_PATH_CALL(int, access, int, -1)

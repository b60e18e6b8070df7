// libkovaroot.so: an LD_PRELOAD module that moves libkovalog's fixed paths
// under $KOVALOG_ROOT, so that a developer or a test can run the shipped
// library without root and without touching the machine's daemons.
//
// It sits on the library's send path: no heap, no stdio, stack buffers only,
// and the common case (a path that is not ours) costs one compare.
#include "kovaroot/fixed_paths.h"
#include "kovaroot/path_calls.h"
#include "next_definition.h"
#include "path_resolution.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#define KOVAROOT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kovaroot::Last;

// A named AF_UNIX address that leads to a fixed path, moved under ROOT into
// `out`; null with errno set when the call must fail, else the address to
// use. bind never follows a link in the last component; connect and send do.
const sockaddr *socketAddress(const sockaddr *addr, socklen_t &len, Last last, sockaddr_un &out) {
    if (addr == nullptr || len <= offsetof(sockaddr_un, sun_path) || addr->sa_family != AF_UNIX)
        return addr;
    const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
    std::size_t room = len - offsetof(sockaddr_un, sun_path);
    if (room > sizeof un->sun_path)
        room = sizeof un->sun_path;
    char given[sizeof un->sun_path + 1];
    std::memcpy(given, un->sun_path, room);
    given[room] = '\0';
    if (given[0] == '\0')  // abstract or unnamed
        return addr;
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    switch (kovaroot::resolvePath(kovaroot::root(), AT_FDCWD, given, last, out.sun_path,
                                  sizeof out.sun_path)) {
    case kovaroot::Resolution::Unchanged:
        return addr;
    case kovaroot::Resolution::Moved:
        break;
    case kovaroot::Resolution::Failed:
        return nullptr;
    }
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(out.sun_path) + 1);
    return reinterpret_cast<const sockaddr *>(&out);
}

// The mode argument of open and openat: only a call that creates a file
// passes one, so only then is it read.
mode_t modeArgument(int flags, va_list arguments) {
    const bool given = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return given ? static_cast<mode_t>(va_arg(arguments, unsigned int)) : 0;
}

// O_NOFOLLOW, and O_CREAT with O_EXCL, act on a link in the last component
// rather than on what it names.
Last lastOfOpen(int flags) {
    return (flags & O_NOFOLLOW) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)
               ? Last::Keep
               : Last::Follow;
}

using namespace kovaroot::calls;

ConnectFn next_connect, next_bind;
SendtoFn next_sendto;
SendmsgFn next_sendmsg;
SendmmsgFn next_sendmmsg;
OpenFn next_open, next_open64;
OpenatFn next_openat, next_openat64;
Open2Fn next___open_2, next___open64_2;
Openat2Fn next___openat_2, next___openat64_2;

int addressCall(ConnectFn fn, Last last, int fd, const sockaddr *addr, socklen_t len) {
    sockaddr_un moved;
    const sockaddr *use = socketAddress(addr, len, last, moved);
    return use == nullptr && addr != nullptr ? -1 : fn(fd, use, len);
}

}  // namespace

// Lets the test harness see that the redirector is in place.
KOVAROOT_EXPORT int kovaroot_active(void) { return 1; }

KOVAROOT_EXPORT int connect(int fd, const sockaddr *addr, socklen_t len) {
    return addressCall(NEXT(connect), Last::Follow, fd, addr, len);
}

KOVAROOT_EXPORT int bind(int fd, const sockaddr *addr, socklen_t len) {
    return addressCall(NEXT(bind), Last::Keep, fd, addr, len);
}

KOVAROOT_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *addr,
                               socklen_t len) {
    sockaddr_un moved;
    const sockaddr *use = socketAddress(addr, len, Last::Follow, moved);
    if (use == nullptr && addr != nullptr)
        return -1;
    return NEXT(sendto)(fd, buf, n, flags, use, len);
}

KOVAROOT_EXPORT ssize_t sendmsg(int fd, const msghdr *msg, int flags) {
    if (msg == nullptr || msg->msg_name == nullptr)
        return NEXT(sendmsg)(fd, msg, flags);
    sockaddr_un moved;
    msghdr copy = *msg;
    const sockaddr *use = socketAddress(static_cast<const sockaddr *>(msg->msg_name),
                                        copy.msg_namelen, Last::Follow, moved);
    if (use == nullptr)
        return -1;
    copy.msg_name = const_cast<sockaddr *>(use);
    return NEXT(sendmsg)(fd, &copy, flags);
}

// Each message's address is looked at; when one moves, they are sent one by
// one as sendmmsg itself would, stopping at the first failure.
KOVAROOT_EXPORT int sendmmsg(int fd, mmsghdr *messages, unsigned int count, int flags) {
    bool anyNamed = false;
    for (unsigned int i = 0; messages != nullptr && i < count; ++i)
        anyNamed = anyNamed || messages[i].msg_hdr.msg_name != nullptr;
    if (!anyNamed)
        return NEXT(sendmmsg)(fd, messages, count, flags);
    unsigned int sent = 0;
    for (; sent < count; ++sent) {
        const ssize_t n = sendmsg(fd, &messages[sent].msg_hdr, flags);
        if (n < 0)
            return sent > 0 ? static_cast<int>(sent) : -1;
        messages[sent].msg_len = static_cast<unsigned int>(n);
    }
    return static_cast<int>(sent);
}

// Declares `mode`, from the arguments after `last`.
#define KOVAROOT_MODE_AFTER(last)                      \
    va_list arguments;                                 \
    va_start(arguments, last);                         \
    const mode_t mode = modeArgument(last, arguments); \
    va_end(arguments)

// Declares `target`, the path to use, or returns -1.
#define KOVAROOT_AIM(dirfd, path, last) \
    kovaroot::Target target;            \
    if (!target.aim(dirfd, path, last)) \
    return -1

KOVAROOT_EXPORT int open(const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_AIM(AT_FDCWD, path, lastOfOpen(flags));
    return NEXT(open)(target.path, flags, mode);
}

KOVAROOT_EXPORT int open64(const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_AIM(AT_FDCWD, path, lastOfOpen(flags));
    return NEXT(open64)(target.path, flags, mode);
}

// A moved path is absolute, so dirfd no longer matters.
KOVAROOT_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_AIM(dirfd, path, lastOfOpen(flags));
    return NEXT(openat)(dirfd, target.path, flags, mode);
}

KOVAROOT_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    KOVAROOT_MODE_AFTER(flags);
    KOVAROOT_AIM(dirfd, path, lastOfOpen(flags));
    return NEXT(openat64)(dirfd, target.path, flags, mode);
}

// The _FORTIFY_SOURCE entry points of open.
KOVAROOT_EXPORT int __open_2(const char *path, int flags) {
    KOVAROOT_AIM(AT_FDCWD, path, lastOfOpen(flags));
    return NEXT(__open_2)(target.path, flags);
}

KOVAROOT_EXPORT int __open64_2(const char *path, int flags) {
    KOVAROOT_AIM(AT_FDCWD, path, lastOfOpen(flags));
    return NEXT(__open64_2)(target.path, flags);
}

KOVAROOT_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
    KOVAROOT_AIM(dirfd, path, lastOfOpen(flags));
    return NEXT(__openat_2)(dirfd, target.path, flags);
}

KOVAROOT_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
    KOVAROOT_AIM(dirfd, path, lastOfOpen(flags));
    return NEXT(__openat64_2)(dirfd, target.path, flags);
}

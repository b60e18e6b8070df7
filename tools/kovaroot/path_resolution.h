// Where a path that a call names leads once the fixed paths are under ROOT.
//
// The path is resolved as the kernel resolves it (against the working
// directory or the call's directory descriptor; `//`, `.` and `..`; every
// symbolic link on the way, the machine's own such as /var/run -> /run and
// /proc/self/root included), except that on reaching a fixed path or a fixed
// folder the walk goes on inside ROOT. So every spelling of a fixed path
// lands in ROOT, and a path that never meets one is left exactly as the
// caller wrote it.
//
// No heap, no locks: raw system calls and buffers on the caller's stack.
#ifndef KOVAROOT_PATH_RESOLUTION_H
#define KOVAROOT_PATH_RESOLUTION_H

#include <climits>
#include <cstddef>

namespace kovaroot {

// Whether a symbolic link in the last component is followed, as the call
// itself would (stat, open) or not (lstat, unlink, rename, O_NOFOLLOW).
enum class Last { Follow, Keep };

enum class Resolution {
    Unchanged,  // the machine's own file: use the caller's arguments
    Moved,      // use the absolute path written to `moved`
    Failed,     // errno set: ENAMETOOLONG, ELOOP
};

// `root` is the directory standing in for "/"; dirfd is AT_FDCWD or a
// directory for a relative path; `moved` holds size bytes (a path that does
// not fit fails with ENAMETOOLONG). errno is kept unless Failed.
Resolution resolvePath(const char *root, int dirfd, const char *path, Last last, char *moved,
                       std::size_t size) noexcept;

// A call's path argument, moved when it leads to a fixed path.
struct Target {
    const char *path = nullptr;
    char buffer[PATH_MAX];

    // False (errno set) when the call must fail without being made.
    bool aim(int dirfd, const char *given, Last last) noexcept;
    bool aim(const char *given, Last last) noexcept;
};

}  // namespace kovaroot

#endif

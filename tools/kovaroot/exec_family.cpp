// The exec family and posix_spawn: the program's path is moved like any
// other. A name without a slash is searched in PATH by the C library itself,
// out of sight; PATH holds no fixed folder.
#include "next_definition.h"
#include "path_resolution.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#define KOVAROOT_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" char **environ;

namespace {

using kovaroot::Last;
using kovaroot::Target;

decltype(&::execve) next_execve;
decltype(&::execv) next_execv;
decltype(&::execvp) next_execvp;
decltype(&::execvpe) next_execvpe;
decltype(&::execveat) next_execveat;
decltype(&::posix_spawn) next_posix_spawn;
decltype(&::posix_spawnp) next_posix_spawnp;

// A searched name is left to the search.
bool aimProgram(Target &target, const char *file) {
    if (file != nullptr && std::strchr(file, '/') == nullptr) {
        target.path = file;
        return true;
    }
    return target.aim(file, Last::Follow);
}

// The arguments of execl and its kind, up to their null, then (for execle)
// the environment after it.
constexpr int kMaxListed = 4096;

}  // namespace

KOVAROOT_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
    Target target;
    return target.aim(path, Last::Follow) ? NEXT(execve)(target.path, argv, envp) : -1;
}

KOVAROOT_EXPORT int execv(const char *path, char *const argv[]) {
    Target target;
    return target.aim(path, Last::Follow) ? NEXT(execv)(target.path, argv) : -1;
}

// With AT_EMPTY_PATH and "" it runs dirfd's own file, which no path names.
KOVAROOT_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                             int flags) {
    Target target;
    const Last last = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? Last::Keep : Last::Follow;
    return target.aim(dirfd, path, last) ? NEXT(execveat)(dirfd, target.path, argv, envp, flags)
                                         : -1;
}

KOVAROOT_EXPORT int execvp(const char *file, char *const argv[]) {
    Target target;
    return aimProgram(target, file) ? NEXT(execvp)(target.path, argv) : -1;
}

KOVAROOT_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
    Target target;
    return aimProgram(target, file) ? NEXT(execvpe)(target.path, argv, envp) : -1;
}

KOVAROOT_EXPORT int posix_spawn(pid_t *pid, const char *path,
                                const posix_spawn_file_actions_t *actions,
                                const posix_spawnattr_t *attributes, char *const argv[],
                                char *const envp[]) {
    Target target;
    if (!target.aim(path, Last::Follow))
        return errno;
    return NEXT(posix_spawn)(pid, target.path, actions, attributes, argv, envp);
}

KOVAROOT_EXPORT int posix_spawnp(pid_t *pid, const char *file,
                                 const posix_spawn_file_actions_t *actions,
                                 const posix_spawnattr_t *attributes, char *const argv[],
                                 char *const envp[]) {
    Target target;
    if (!aimProgram(target, file))
        return errno;
    return NEXT(posix_spawnp)(pid, target.path, actions, attributes, argv, envp);
}

// execl, execlp and execle gather their list and go through the vector forms
// above.
#define KOVAROOT_GATHER(first, argv, count, arguments)       \
    char *argv[kMaxListed];                                  \
    int count = 0;                                           \
    argv[count++] = const_cast<char *>(first);               \
    while (argv[count - 1] != nullptr && count < kMaxListed) \
        argv[count++] = va_arg(arguments, char *);           \
    if (argv[count - 1] != nullptr) {                        \
        va_end(arguments);                                   \
        errno = E2BIG;                                       \
        return -1;                                           \
    }

KOVAROOT_EXPORT int execl(const char *path, const char *arg, ...) {
    va_list arguments;
    va_start(arguments, arg);
    KOVAROOT_GATHER(arg, argv, count, arguments)
    va_end(arguments);
    return execve(path, argv, environ);
}

KOVAROOT_EXPORT int execlp(const char *file, const char *arg, ...) {
    va_list arguments;
    va_start(arguments, arg);
    KOVAROOT_GATHER(arg, argv, count, arguments)
    va_end(arguments);
    return execvp(file, argv);
}

KOVAROOT_EXPORT int execle(const char *path, const char *arg, ...) {
    va_list arguments;
    va_start(arguments, arg);
    KOVAROOT_GATHER(arg, argv, count, arguments)
    char *const *envp = va_arg(arguments, char *const *);
    va_end(arguments);
    return execve(path, argv, envp);
}

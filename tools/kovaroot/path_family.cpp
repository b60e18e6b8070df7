// Every other call of the C library that names a path: each path argument is
// resolved (path_resolution.h) and, when it leads to a fixed path, replaced
// by its place under ROOT before the call is made. The open family and the
// socket calls are in kovaroot.cpp.
#include "next_definition.h"
#include "path_resolution.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

// Exports a wrapper under the name of each C library call it covers, so that a preloaded module is
// reached first. A wrapper puts a Target on its stack, lets aim choose the path, and then either
// returns the call's own failure value or passes the chosen path and the untouched other arguments
// to the next definition. That definition is looked up on first use and kept in a slot, the only
// state that outlives a call. Last::Follow or Last::Keep must match what the wrapped call itself
// does with a link in the last component. Calls that fill in a name template also write the made
// name back for the caller.
#define KOVAROOT_EXPORT extern "C" __attribute__((visibility("default")))

// Entry points of older binaries (built before the C library exported stat
// and mknod as functions), still served by it.
extern "C" {
// KOVAROOT_SLOT takes a slot's type with decltype, so these names need a declaration in scope
// before their slots. The leading int is an interface version that the wrappers hand on unread.
int __xstat(int, const char *, struct stat *);
int __lxstat(int, const char *, struct stat *);
int __fxstatat(int, int, const char *, struct stat *, int);
int __xstat64(int, const char *, struct stat64 *);
int __lxstat64(int, const char *, struct stat64 *);
int __fxstatat64(int, int, const char *, struct stat64 *, int);
// The device number goes by pointer here, unlike in mknod, so the two need different slot types.
int __xmknod(int, const char *, mode_t, dev_t *);
int __xmknodat(int, int, const char *, mode_t, dev_t *);
}

namespace {

using kovaroot::Last;
using kovaroot::Target;

// fn(path, args...) with the path moved; `failure` when it cannot be.
template <typename Fn, typename Result, typename... Args>
Result onPath(Fn &slot, const char *name, Result failure, Last last, const char *path,
              Args... args) {
    // The target must live until the next definition returns, because target.path may point into
    // its buffer. That is why the call is made here and the path is not handed back to the
    // wrapper.
    Target target;
    // On failure the next definition is not called at all, so a path that cannot be moved never
    // reaches the machine's own file.
    if (!target.aim(path, last))
        return failure;
    // Fn comes from the slot and Result from the failure value. The return statement converts to
    // Result, so a failure value of a narrower type than the call returns would cut long results.
    return kovaroot::next(slot, name)(target.path, args...);
}

// fn(dirfd, path, args...): a moved path is absolute, so dirfd stays.
template <typename Fn, typename Result, typename... Args>
Result onPathAt(Fn &slot, const char *name, Result failure, Last last, int dirfd, const char *path,
                Args... args) {
    // Works as onPath does, but aim also gets dirfd, since a relative path can lead to a fixed
    // path only through the folder it starts from.
    Target target;
    if (!target.aim(dirfd, path, last))
        return failure;
    return kovaroot::next(slot, name)(dirfd, target.path, args...);
}

// For calls whose flag asks not to follow. With AT_SYMLINK_NOFOLLOW among the flags the answer is
// Keep, and with flags 0 it is Follow. A flag of the opposite sense, such as AT_SYMLINK_FOLLOW,
// must not be passed here.
Last lastOf(int flags, int noFollowFlag) {
    return (flags & noFollowFlag) != 0 ? Last::Keep : Last::Follow;
}

// An exclusive fopen ("x") creates, and never through a link.
Last lastOfMode(const char *mode) {
    // "wx" gives Keep and "w" gives Follow. A null mode is not searched; it counts as Follow and
    // is passed on as it came.
    return mode != nullptr && std::strchr(mode, 'x') != nullptr ? Last::Keep : Last::Follow;
}

}  // namespace

// The type is read from the C library's own declaration, so slot and function cannot drift apart.
// The slot must stand before its wrapper, which names it. Its null start value tells next that the
// name has not been looked up yet.
#define KOVAROOT_SLOT(name) decltype(&::name) next_##name = nullptr
// The arguments after `last` are the wrapped call's own, in its order, and must begin with the
// path. The name is both pasted into the slot's name and turned into the string that is looked up,
// so one spelling serves both.
#define ON_PATH(name, failure, last, ...) onPath(next_##name, #name, failure, last, __VA_ARGS__)
// As ON_PATH, for calls whose own arguments begin with dirfd and then the path.
#define ON_PATH_AT(name, failure, last, ...) \
    onPathAt(next_##name, #name, failure, last, __VA_ARGS__)

// ---- Opening ----------------------------------------------------------------

KOVAROOT_SLOT(creat);
// creat truncates or creates without O_EXCL, so it goes through a link in the last component.
// Hence Follow, where an exclusive open has Keep.
KOVAROOT_EXPORT int creat(const char *path, mode_t mode) {
    return ON_PATH(creat, -1, Last::Follow, path, mode);
}
KOVAROOT_SLOT(creat64);
// The 64 names are symbols of their own, which programs built for large file offsets call. Without
// its own wrapper such a call would go past the redirector.
KOVAROOT_EXPORT int creat64(const char *path, mode_t mode) {
    return ON_PATH(creat64, -1, Last::Follow, path, mode);
}
KOVAROOT_SLOT(fopen);
KOVAROOT_EXPORT FILE *fopen(const char *path, const char *mode) {
    // A bare nullptr would make Result std::nullptr_t, to which the FILE pointer coming back does
    // not convert. The cast gives the template the real return type.
    return ON_PATH(fopen, static_cast<FILE *>(nullptr), lastOfMode(mode), path, mode);
}
KOVAROOT_SLOT(fopen64);
KOVAROOT_EXPORT FILE *fopen64(const char *path, const char *mode) {
    return ON_PATH(fopen64, static_cast<FILE *>(nullptr), lastOfMode(mode), path, mode);
}
// A null path reopens the stream's own file with a new mode.
KOVAROOT_SLOT(freopen);
KOVAROOT_EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream) {
    return ON_PATH(freopen, static_cast<FILE *>(nullptr), lastOfMode(mode), path, mode, stream);
}
KOVAROOT_SLOT(freopen64);
KOVAROOT_EXPORT FILE *freopen64(const char *path, const char *mode, FILE *stream) {
    return ON_PATH(freopen64, static_cast<FILE *>(nullptr), lastOfMode(mode), path, mode, stream);
}
KOVAROOT_SLOT(opendir);
// Only the opening needs a wrapper: reading the stream afterwards goes by the open folder and
// yields bare names.
KOVAROOT_EXPORT DIR *opendir(const char *path) {
    return ON_PATH(opendir, static_cast<DIR *>(nullptr), Last::Follow, path);
}
KOVAROOT_SLOT(truncate);
KOVAROOT_EXPORT int truncate(const char *path, off_t length) {
    return ON_PATH(truncate, -1, Last::Follow, path, length);
}
KOVAROOT_SLOT(truncate64);
KOVAROOT_EXPORT int truncate64(const char *path, off64_t length) {
    return ON_PATH(truncate64, -1, Last::Follow, path, length);
}

// ---- Looking ----------------------------------------------------------------

KOVAROOT_SLOT(stat);
KOVAROOT_EXPORT int stat(const char *path, struct stat *st) {
    return ON_PATH(stat, -1, Last::Follow, path, st);
}
KOVAROOT_SLOT(stat64);
KOVAROOT_EXPORT int stat64(const char *path, struct stat64 *st) {
    return ON_PATH(stat64, -1, Last::Follow, path, st);
}
KOVAROOT_SLOT(lstat);
KOVAROOT_EXPORT int lstat(const char *path, struct stat *st) {
    // lstat describes the link itself. With Follow, a link that leads to a fixed path would be
    // reported as the file behind it.
    return ON_PATH(lstat, -1, Last::Keep, path, st);
}
KOVAROOT_SLOT(lstat64);
KOVAROOT_EXPORT int lstat64(const char *path, struct stat64 *st) {
    return ON_PATH(lstat64, -1, Last::Keep, path, st);
}
KOVAROOT_SLOT(fstatat);
KOVAROOT_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    // The flags are read only to choose Follow or Keep and are still passed on, so the next
    // definition applies the same rule to the path it gets.
    return ON_PATH_AT(fstatat, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, st, flags);
}
KOVAROOT_SLOT(fstatat64);
KOVAROOT_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
    return ON_PATH_AT(fstatat64, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, st, flags);
}
KOVAROOT_SLOT(statx);
KOVAROOT_EXPORT int statx(int dirfd, const char *path, int flags, unsigned int mask,
                          struct statx *st) {
    // The order is that of statx itself, with flags and mask ahead of the result buffer; the
    // template passes the arguments on just as they stand here.
    return ON_PATH_AT(statx, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, flags, mask, st);
}

KOVAROOT_SLOT(__xstat);
// The version stands before the path, so ON_PATH, which puts the path first, does not fit. The __x
// wrappers therefore aim by hand, with the same rule: -1 without a call when aim fails.
KOVAROOT_EXPORT int __xstat(int version, const char *path, struct stat *st) {
    Target target;
    return target.aim(path, Last::Follow) ? NEXT(__xstat)(version, target.path, st) : -1;
}
KOVAROOT_SLOT(__xstat64);
KOVAROOT_EXPORT int __xstat64(int version, const char *path, struct stat64 *st) {
    Target target;
    return target.aim(path, Last::Follow) ? NEXT(__xstat64)(version, target.path, st) : -1;
}
KOVAROOT_SLOT(__lxstat);
KOVAROOT_EXPORT int __lxstat(int version, const char *path, struct stat *st) {
    Target target;
    return target.aim(path, Last::Keep) ? NEXT(__lxstat)(version, target.path, st) : -1;
}
KOVAROOT_SLOT(__lxstat64);
KOVAROOT_EXPORT int __lxstat64(int version, const char *path, struct stat64 *st) {
    Target target;
    return target.aim(path, Last::Keep) ? NEXT(__lxstat64)(version, target.path, st) : -1;
}
KOVAROOT_SLOT(__fxstatat);
KOVAROOT_EXPORT int __fxstatat(int version, int dirfd, const char *path, struct stat *st,
                               int flags) {
    Target target;
    // Both version and dirfd come before the path here, so ON_PATH_AT does not fit either.
    return target.aim(dirfd, path, lastOf(flags, AT_SYMLINK_NOFOLLOW))
               ? NEXT(__fxstatat)(version, dirfd, target.path, st, flags)
               : -1;
}
KOVAROOT_SLOT(__fxstatat64);
KOVAROOT_EXPORT int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *st,
                                 int flags) {
    Target target;
    return target.aim(dirfd, path, lastOf(flags, AT_SYMLINK_NOFOLLOW))
               ? NEXT(__fxstatat64)(version, dirfd, target.path, st, flags)
               : -1;
}

KOVAROOT_SLOT(statfs);
KOVAROOT_EXPORT int statfs(const char *path, struct statfs *st) {
    // For a moved path the figures are those of the file system that holds its place under ROOT,
    // which need not be the one that holds the fixed path.
    return ON_PATH(statfs, -1, Last::Follow, path, st);
}
KOVAROOT_SLOT(statfs64);
KOVAROOT_EXPORT int statfs64(const char *path, struct statfs64 *st) {
    return ON_PATH(statfs64, -1, Last::Follow, path, st);
}
KOVAROOT_SLOT(statvfs);
KOVAROOT_EXPORT int statvfs(const char *path, struct statvfs *st) {
    return ON_PATH(statvfs, -1, Last::Follow, path, st);
}
KOVAROOT_SLOT(statvfs64);
KOVAROOT_EXPORT int statvfs64(const char *path, struct statvfs64 *st) {
    return ON_PATH(statvfs64, -1, Last::Follow, path, st);
}

KOVAROOT_SLOT(access);
KOVAROOT_EXPORT int access(const char *path, int mode) {
    // The check must be made on the moved file. Otherwise the answer would be about the machine's
    // file while a later open reached the one under ROOT.
    return ON_PATH(access, -1, Last::Follow, path, mode);
}
KOVAROOT_SLOT(euidaccess);
KOVAROOT_EXPORT int euidaccess(const char *path, int mode) {
    return ON_PATH(euidaccess, -1, Last::Follow, path, mode);
}
KOVAROOT_SLOT(eaccess);
KOVAROOT_EXPORT int eaccess(const char *path, int mode) {
    return ON_PATH(eaccess, -1, Last::Follow, path, mode);
}
KOVAROOT_SLOT(faccessat);
KOVAROOT_EXPORT int faccessat(int dirfd, const char *path, int mode, int flags) {
    return ON_PATH_AT(faccessat, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, mode, flags);
}

KOVAROOT_SLOT(pathconf);
KOVAROOT_EXPORT long pathconf(const char *path, int name) {
    // The L makes Result long, the return type of pathconf.
    return ON_PATH(pathconf, -1L, Last::Follow, path, name);
}

KOVAROOT_SLOT(readlink);
KOVAROOT_EXPORT ssize_t readlink(const char *path, char *buffer, size_t size) {
    // readlink reads the link itself, so the last component must stay a link. The braces give
    // Result the type ssize_t; a plain -1 would make it int and narrow the length returned.
    return ON_PATH(readlink, ssize_t{-1}, Last::Keep, path, buffer, size);
}
KOVAROOT_SLOT(readlinkat);
KOVAROOT_EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buffer, size_t size) {
    return ON_PATH_AT(readlinkat, ssize_t{-1}, Last::Keep, dirfd, path, buffer, size);
}
// What a fixed path resolves to is its place under ROOT.
KOVAROOT_SLOT(realpath);
KOVAROOT_EXPORT char *realpath(const char *path, char *resolved) {
    // With a null `resolved` the C library allocates the result, and the caller frees it. The
    // pointer is passed back unchanged, so that ownership holds through the wrapper.
    return ON_PATH(realpath, static_cast<char *>(nullptr), Last::Follow, path, resolved);
}
KOVAROOT_SLOT(canonicalize_file_name);
KOVAROOT_EXPORT char *canonicalize_file_name(const char *path) {
    return ON_PATH(canonicalize_file_name, static_cast<char *>(nullptr), Last::Follow, path);
}

KOVAROOT_SLOT(getxattr);
KOVAROOT_EXPORT ssize_t getxattr(const char *path, const char *name, void *value, size_t size) {
    // getxattr reads the attributes of the file a link leads to; the l forms below read those of
    // the link itself and so take Keep.
    return ON_PATH(getxattr, ssize_t{-1}, Last::Follow, path, name, value, size);
}
KOVAROOT_SLOT(lgetxattr);
KOVAROOT_EXPORT ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
    return ON_PATH(lgetxattr, ssize_t{-1}, Last::Keep, path, name, value, size);
}
KOVAROOT_SLOT(listxattr);
KOVAROOT_EXPORT ssize_t listxattr(const char *path, char *list, size_t size) {
    return ON_PATH(listxattr, ssize_t{-1}, Last::Follow, path, list, size);
}
KOVAROOT_SLOT(llistxattr);
KOVAROOT_EXPORT ssize_t llistxattr(const char *path, char *list, size_t size) {
    return ON_PATH(llistxattr, ssize_t{-1}, Last::Keep, path, list, size);
}

KOVAROOT_SLOT(inotify_add_watch);
KOVAROOT_EXPORT int inotify_add_watch(int fd, const char *path, uint32_t mask) {
    Target target;
    // The inotify descriptor comes before the path, so the aiming is done by hand. It is not a
    // folder to resolve from: a relative path starts at the working directory, hence the aim
    // without a dirfd.
    return target.aim(path, (mask & IN_DONT_FOLLOW) != 0 ? Last::Keep : Last::Follow)
               ? NEXT(inotify_add_watch)(fd, target.path, mask)
               : -1;
}

// The walks start at the moved folder, so the paths they hand back are
// under ROOT.
KOVAROOT_SLOT(scandir);
KOVAROOT_EXPORT int scandir(const char *path, dirent ***list, int (*filter)(const dirent *),
                            int (*compare)(const dirent **, const dirent **)) {
    return ON_PATH(scandir, -1, Last::Follow, path, list, filter, compare);
}
KOVAROOT_SLOT(scandir64);
KOVAROOT_EXPORT int scandir64(const char *path, dirent64 ***list, int (*filter)(const dirent64 *),
                              int (*compare)(const dirent64 **, const dirent64 **)) {
    return ON_PATH(scandir64, -1, Last::Follow, path, list, filter, compare);
}
KOVAROOT_SLOT(scandirat);
KOVAROOT_EXPORT int scandirat(int dirfd, const char *path, dirent ***list,
                              int (*filter)(const dirent *),
                              int (*compare)(const dirent **, const dirent **)) {
    // There is no flags argument to ask for anything else: the folder to be read is opened through
    // a link.
    return ON_PATH_AT(scandirat, -1, Last::Follow, dirfd, path, list, filter, compare);
}
KOVAROOT_SLOT(ftw);
KOVAROOT_EXPORT int ftw(const char *path, __ftw_func_t fn, int descriptors) {
    // ftw has no flags and follows links, so its start is followed too. nftw leaves the choice to
    // its caller.
    return ON_PATH(ftw, -1, Last::Follow, path, fn, descriptors);
}
KOVAROOT_SLOT(ftw64);
KOVAROOT_EXPORT int ftw64(const char *path, __ftw64_func_t fn, int descriptors) {
    return ON_PATH(ftw64, -1, Last::Follow, path, fn, descriptors);
}
KOVAROOT_SLOT(nftw);
KOVAROOT_EXPORT int nftw(const char *path, __nftw_func_t fn, int descriptors, int flags) {
    // FTW_PHYS asks for a walk that does not follow links, and that includes the starting path.
    // Without the flag the start is followed.
    return ON_PATH(nftw, -1, lastOf(flags, FTW_PHYS), path, fn, descriptors, flags);
}
KOVAROOT_SLOT(nftw64);
KOVAROOT_EXPORT int nftw64(const char *path, __nftw64_func_t fn, int descriptors, int flags) {
    return ON_PATH(nftw64, -1, lastOf(flags, FTW_PHYS), path, fn, descriptors, flags);
}

KOVAROOT_SLOT(chdir);
// After a move the working directory itself lies under ROOT, so relative names used later already
// start there.
KOVAROOT_EXPORT int chdir(const char *path) { return ON_PATH(chdir, -1, Last::Follow, path); }
KOVAROOT_SLOT(chroot);
// A moved path makes the folder under ROOT the process's new root, and absolute paths are then
// looked up from there by the kernel.
KOVAROOT_EXPORT int chroot(const char *path) { return ON_PATH(chroot, -1, Last::Follow, path); }

// ---- Changing ---------------------------------------------------------------

KOVAROOT_SLOT(unlink);
// Removal takes away the name, not what it leads to. With Follow, unlinking a link to a fixed path
// would delete the file behind it and leave the link.
KOVAROOT_EXPORT int unlink(const char *path) { return ON_PATH(unlink, -1, Last::Keep, path); }
KOVAROOT_SLOT(unlinkat);
KOVAROOT_EXPORT int unlinkat(int dirfd, const char *path, int flags) {
    // With or without AT_REMOVEDIR the last component is not followed, so the flags have no say in
    // the choice.
    return ON_PATH_AT(unlinkat, -1, Last::Keep, dirfd, path, flags);
}
KOVAROOT_SLOT(remove);
KOVAROOT_EXPORT int remove(const char *path) { return ON_PATH(remove, -1, Last::Keep, path); }
KOVAROOT_SLOT(rmdir);
KOVAROOT_EXPORT int rmdir(const char *path) { return ON_PATH(rmdir, -1, Last::Keep, path); }
KOVAROOT_SLOT(mkdir);
KOVAROOT_EXPORT int mkdir(const char *path, mode_t mode) {
    // A call that makes a new name does not go through a link already standing there: it fails
    // with EEXIST. Keep preserves that for mkdir and for the mknod and mkfifo families below.
    return ON_PATH(mkdir, -1, Last::Keep, path, mode);
}
KOVAROOT_SLOT(mkdirat);
KOVAROOT_EXPORT int mkdirat(int dirfd, const char *path, mode_t mode) {
    return ON_PATH_AT(mkdirat, -1, Last::Keep, dirfd, path, mode);
}
KOVAROOT_SLOT(mknod);
KOVAROOT_EXPORT int mknod(const char *path, mode_t mode, dev_t device) {
    return ON_PATH(mknod, -1, Last::Keep, path, mode, device);
}
KOVAROOT_SLOT(mknodat);
KOVAROOT_EXPORT int mknodat(int dirfd, const char *path, mode_t mode, dev_t device) {
    return ON_PATH_AT(mknodat, -1, Last::Keep, dirfd, path, mode, device);
}
KOVAROOT_SLOT(__xmknod);
KOVAROOT_EXPORT int __xmknod(int version, const char *path, mode_t mode, dev_t *device) {
    Target target;
    // The device pointer is passed on as given; only the path is replaced.
    return target.aim(path, Last::Keep) ? NEXT(__xmknod)(version, target.path, mode, device) : -1;
}
KOVAROOT_SLOT(__xmknodat);
KOVAROOT_EXPORT int __xmknodat(int version, int dirfd, const char *path, mode_t mode,
                               dev_t *device) {
    Target target;
    return target.aim(dirfd, path, Last::Keep)
               ? NEXT(__xmknodat)(version, dirfd, target.path, mode, device)
               : -1;
}
KOVAROOT_SLOT(mkfifo);
KOVAROOT_EXPORT int mkfifo(const char *path, mode_t mode) {
    return ON_PATH(mkfifo, -1, Last::Keep, path, mode);
}
KOVAROOT_SLOT(mkfifoat);
KOVAROOT_EXPORT int mkfifoat(int dirfd, const char *path, mode_t mode) {
    return ON_PATH_AT(mkfifoat, -1, Last::Keep, dirfd, path, mode);
}

KOVAROOT_SLOT(chmod);
KOVAROOT_EXPORT int chmod(const char *path, mode_t mode) {
    // chmod changes the file behind a link, while lchmod is aimed at the link itself.
    return ON_PATH(chmod, -1, Last::Follow, path, mode);
}
KOVAROOT_SLOT(lchmod);
KOVAROOT_EXPORT int lchmod(const char *path, mode_t mode) {
    return ON_PATH(lchmod, -1, Last::Keep, path, mode);
}
KOVAROOT_SLOT(fchmodat);
KOVAROOT_EXPORT int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
    return ON_PATH_AT(fchmodat, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, mode, flags);
}
KOVAROOT_SLOT(chown);
KOVAROOT_EXPORT int chown(const char *path, uid_t owner, gid_t group) {
    return ON_PATH(chown, -1, Last::Follow, path, owner, group);
}
KOVAROOT_SLOT(lchown);
KOVAROOT_EXPORT int lchown(const char *path, uid_t owner, gid_t group) {
    // chown has Follow and lchown Keep; mixing them up would change the owner of the wrong one of
    // link and file.
    return ON_PATH(lchown, -1, Last::Keep, path, owner, group);
}
KOVAROOT_SLOT(fchownat);
KOVAROOT_EXPORT int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags) {
    return ON_PATH_AT(fchownat, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, owner, group,
                      flags);
}

KOVAROOT_SLOT(utime);
KOVAROOT_EXPORT int utime(const char *path, const utimbuf *times) {
    return ON_PATH(utime, -1, Last::Follow, path, times);
}
KOVAROOT_SLOT(utimes);
KOVAROOT_EXPORT int utimes(const char *path, const timeval times[2]) {
    return ON_PATH(utimes, -1, Last::Follow, path, times);
}
KOVAROOT_SLOT(lutimes);
KOVAROOT_EXPORT int lutimes(const char *path, const timeval times[2]) {
    return ON_PATH(lutimes, -1, Last::Keep, path, times);
}
KOVAROOT_SLOT(futimesat);
KOVAROOT_EXPORT int futimesat(int dirfd, const char *path, const timeval times[2]) {
    // futimesat takes no flags, so Follow is fixed. utimensat below can be asked to stop at the
    // link.
    return ON_PATH_AT(futimesat, -1, Last::Follow, dirfd, path, times);
}
// A null path changes dirfd's own file.
KOVAROOT_SLOT(utimensat);
KOVAROOT_EXPORT int utimensat(int dirfd, const char *path, const timespec times[2], int flags) {
    return ON_PATH_AT(utimensat, -1, lastOf(flags, AT_SYMLINK_NOFOLLOW), dirfd, path, times, flags);
}

KOVAROOT_SLOT(setxattr);
KOVAROOT_EXPORT int setxattr(const char *path, const char *name, const void *value, size_t size,
                             int flags) {
    return ON_PATH(setxattr, -1, Last::Follow, path, name, value, size, flags);
}
KOVAROOT_SLOT(lsetxattr);
KOVAROOT_EXPORT int lsetxattr(const char *path, const char *name, const void *value, size_t size,
                              int flags) {
    return ON_PATH(lsetxattr, -1, Last::Keep, path, name, value, size, flags);
}
KOVAROOT_SLOT(removexattr);
KOVAROOT_EXPORT int removexattr(const char *path, const char *name) {
    return ON_PATH(removexattr, -1, Last::Follow, path, name);
}
KOVAROOT_SLOT(lremovexattr);
KOVAROOT_EXPORT int lremovexattr(const char *path, const char *name) {
    return ON_PATH(lremovexattr, -1, Last::Keep, path, name);
}

// ---- Two paths --------------------------------------------------------------

KOVAROOT_SLOT(rename);
KOVAROOT_EXPORT int rename(const char *from, const char *to) {
    // Each path needs a Target of its own, since both may be moved and both must stay valid until
    // the call is made.
    Target source, destination;
    // Both are aimed before anything is renamed, so a failure on either side leaves the files as
    // they were. If only one side moves, the two may lie on different file systems, and rename
    // then fails with EXDEV.
    if (!source.aim(from, Last::Keep) || !destination.aim(to, Last::Keep))
        return -1;
    return NEXT(rename)(source.path, destination.path);
}
KOVAROOT_SLOT(renameat);
KOVAROOT_EXPORT int renameat(int fromDir, const char *from, int toDir, const char *to) {
    Target source, destination;
    // Each path is resolved from its own folder descriptor: `from` may be relative to one folder
    // and `to` to another.
    if (!source.aim(fromDir, from, Last::Keep) || !destination.aim(toDir, to, Last::Keep))
        return -1;
    return NEXT(renameat)(fromDir, source.path, toDir, destination.path);
}
KOVAROOT_SLOT(renameat2);
KOVAROOT_EXPORT int renameat2(int fromDir, const char *from, int toDir, const char *to,
                              unsigned int flags) {
    Target source, destination;
    if (!source.aim(fromDir, from, Last::Keep) || !destination.aim(toDir, to, Last::Keep))
        return -1;
    // The flags change what happens to the two names, for example an exchange, and not whether
    // links are followed, so they are only passed on.
    return NEXT(renameat2)(fromDir, source.path, toDir, destination.path, flags);
}
// link(2) does not follow a link it is given; linkat does when asked.
KOVAROOT_SLOT(link);
KOVAROOT_EXPORT int link(const char *from, const char *to) {
    Target source, destination;
    if (!source.aim(from, Last::Keep) || !destination.aim(to, Last::Keep))
        return -1;
    return NEXT(link)(source.path, destination.path);
}
KOVAROOT_SLOT(linkat);
KOVAROOT_EXPORT int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    Target source, destination;
    // This flag has the opposite sense to AT_SYMLINK_NOFOLLOW: not following is the default, so
    // lastOf would give the wrong answer.
    const Last last = (flags & AT_SYMLINK_FOLLOW) != 0 ? Last::Follow : Last::Keep;
    // `last` applies to the source only. The destination is a name about to be made and is kept
    // whatever the flags say.
    if (!source.aim(fromDir, from, last) || !destination.aim(toDir, to, Last::Keep))
        return -1;
    return NEXT(linkat)(fromDir, source.path, toDir, destination.path, flags);
}
// The link's text is kept as written: whoever follows it later is resolved
// then.
KOVAROOT_SLOT(symlink);
KOVAROOT_EXPORT int symlink(const char *text, const char *path) {
    Target target;
    // Only the place where the link is made is aimed. The text comes first in the call, which is
    // why ON_PATH does not fit.
    return target.aim(path, Last::Keep) ? NEXT(symlink)(text, target.path) : -1;
}
KOVAROOT_SLOT(symlinkat);
KOVAROOT_EXPORT int symlinkat(const char *text, int dirfd, const char *path) {
    Target target;
    // dirfd belongs to the link's own path and has no bearing on the text.
    return target.aim(dirfd, path, Last::Keep) ? NEXT(symlinkat)(text, dirfd, target.path) : -1;
}

// ---- Templates --------------------------------------------------------------

// The folder part of a template is moved; the name the C library makes is
// copied back into the caller's template, whose last component is spelt the
// same in both.
void copyNameBack(char *pattern, const char *moved) {
    // A template without a slash is all last component, so the whole of it is the tail.
    const char *slash = std::strrchr(pattern, '/');
    // The tail takes in any suffix after the X's, which matches itself in both strings.
    const std::size_t tail = std::strlen(slash != nullptr ? slash + 1 : pattern);
    // Counting from the end makes the differing folder parts irrelevant. If "/var/run/logXXXXXX"
    // was moved to "/tmp/r/var/run/logXXXXXX" and became "/tmp/r/var/run/logAB12cd", the tail is 9
    // long and goes from offset 15 to offset 9. The pattern keeps its length, so its own NUL stays
    // in place and nothing is written past it.
    std::memcpy(pattern + std::strlen(pattern) - tail, moved + std::strlen(moved) - tail, tail);
}

// For the templates that yield a descriptor, hence the int result and the -1. The pattern must be
// writable, as the made name ends up in it on either route.
template <typename Fn, typename... Args>
int onTemplate(Fn &slot, const char *name, char *pattern, Args... args) {
    Target target;
    // The last component still holds its X's and names nothing yet, so there is no link to follow.
    if (!target.aim(pattern, Last::Keep))
        return -1;
    // The pointers are compared, not the text: an unmoved path is the caller's own pointer. The C
    // library then fills in the pattern directly and there is nothing to copy back.
    if (target.path == pattern)
        return kovaroot::next(slot, name)(pattern, args...);
    // The C library writes the name into its argument, so it gets the target's buffer, which can
    // be written to.
    const int fd = kovaroot::next(slot, name)(target.buffer, args...);
    // Only a file that was made has a name to report. On failure the pattern is left with its X's,
    // and errno stays as the call set it.
    if (fd >= 0)
        copyNameBack(pattern, target.buffer);
    return fd;
}

KOVAROOT_SLOT(mkstemp);
KOVAROOT_EXPORT int mkstemp(char *pattern) { return onTemplate(next_mkstemp, "mkstemp", pattern); }
KOVAROOT_SLOT(mkstemp64);
KOVAROOT_EXPORT int mkstemp64(char *pattern) {
    return onTemplate(next_mkstemp64, "mkstemp64", pattern);
}
KOVAROOT_SLOT(mkostemp);
KOVAROOT_EXPORT int mkostemp(char *pattern, int flags) {
    // The flags are extra open flags for the new file and do not affect how the folder is
    // resolved.
    return onTemplate(next_mkostemp, "mkostemp", pattern, flags);
}
KOVAROOT_SLOT(mkostemp64);
KOVAROOT_EXPORT int mkostemp64(char *pattern, int flags) {
    return onTemplate(next_mkostemp64, "mkostemp64", pattern, flags);
}
KOVAROOT_SLOT(mkstemps);
KOVAROOT_EXPORT int mkstemps(char *pattern, int suffixLength) {
    // The suffix length is counted from the end of the template. Moving changes only the front, so
    // the same number holds for the moved path.
    return onTemplate(next_mkstemps, "mkstemps", pattern, suffixLength);
}
KOVAROOT_SLOT(mkstemps64);
KOVAROOT_EXPORT int mkstemps64(char *pattern, int suffixLength) {
    return onTemplate(next_mkstemps64, "mkstemps64", pattern, suffixLength);
}
KOVAROOT_SLOT(mkostemps);
KOVAROOT_EXPORT int mkostemps(char *pattern, int suffixLength, int flags) {
    return onTemplate(next_mkostemps, "mkostemps", pattern, suffixLength, flags);
}
KOVAROOT_SLOT(mkostemps64);
KOVAROOT_EXPORT int mkostemps64(char *pattern, int suffixLength, int flags) {
    return onTemplate(next_mkostemps64, "mkostemps64", pattern, suffixLength, flags);
}
// mkdtemp gives its template back, or null.
KOVAROOT_SLOT(mkdtemp);
KOVAROOT_EXPORT char *mkdtemp(char *pattern) {
    // The steps are those of onTemplate, written out because success here is a pointer and not a
    // descriptor of 0 or more.
    Target target;
    if (!target.aim(pattern, Last::Keep))
        return nullptr;
    // Unmoved, the C library returns the caller's own pointer, which is what this wrapper must
    // return too.
    if (target.path == pattern)
        return NEXT(mkdtemp)(pattern);
    // The returned pointer is used only to tell failure. It points into the target's buffer, which
    // is gone once this function returns.
    if (NEXT(mkdtemp)(target.buffer) == nullptr)
        return nullptr;
    copyNameBack(pattern, target.buffer);
    // The caller gets its own pattern, now with the made name. Its folder part is still the
    // unmoved one, so a later call on it is resolved and moved again.
    return pattern;
}

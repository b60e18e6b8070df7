#include "path_resolution.h"

#include "kovaroot/fixed_paths.h"
#include "kovaroot/rooted_path.h"
#include "syslog_switch.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovaroot {

namespace {

// As the kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// A fixed path or folder as the library spells it, and as the machine
// resolves it: its parent's links followed, then its own as well.
struct Fixed {
    const char *spelling;
    std::size_t spellingLength;
    char kept[PATH_MAX];
    char followed[PATH_MAX];
};

// The folders are spelt with their trailing slash; the slash is not part of
// the folder's own name.
constexpr std::size_t withoutSlash(const char *path) {
    std::size_t n = 0;
    while (path[n] != '\0')
        ++n;
    return n > 1 && path[n - 1] == '/' ? n - 1 : n;
}

Fixed fixed[] = {
    {kovalog::kLogDaemonPath, withoutSlash(kovalog::kLogDaemonPath), {}, {}},
    {kovalog::kSyslogPath, withoutSlash(kovalog::kSyslogPath), {}, {}},
    {kDevLogPath, withoutSlash(kDevLogPath), {}, {}},
    {kovalog::kLevelConfFolder, withoutSlash(kovalog::kLevelConfFolder), {}, {}},
    {kovalog::kClientConfFolder, withoutSlash(kovalog::kClientConfFolder), {}, {}},
};

pthread_once_t fixedResolved = PTHREAD_ONCE_INIT;

bool inUse(const Fixed &f) { return f.spelling != kDevLogPath || !syslogLeftToTheMachine(); }

// path names `area` itself or something below it.
bool within(const char *path, std::size_t length, const char *area, std::size_t areaLength) {
    return areaLength > 0 && length >= areaLength && std::memcmp(path, area, areaLength) == 0 &&
           (length == areaLength || path[areaLength] == '/');
}

// The fixed entry whose area holds path, and the length of the matched
// prefix; null when none does.
const Fixed *areaOf(const char *path, std::size_t length, std::size_t &prefix) {
    for (const Fixed &f : fixed) {
        if (!inUse(f))
            continue;
        for (const char *form : {f.spelling, static_cast<const char *>(f.kept),
                                 static_cast<const char *>(f.followed)}) {
            const std::size_t n = form == f.spelling ? f.spellingLength : std::strlen(form);
            if (within(path, length, form, n)) {
                prefix = n;
                return &f;
            }
        }
    }
    return nullptr;
}

ssize_t readLink(const char *path, char *buffer, std::size_t size) {
    return syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size);
}

// The walk of one lookup: `current` is the canonical path resolved so far,
// `pending` what is left of the path (links spliced in front of it).
struct Walk {
    const char *root;  // null while the machine's own forms are worked out
    char current[PATH_MAX];
    std::size_t currentLength = 0;
    char pending[PATH_MAX];
    std::size_t position = 0, pendingLength = 0;
    char link[PATH_MAX];
    bool metFixed = false;

    // The file current names: inside ROOT once it is in a fixed area.
    // False when that does not fit in `out`.
    bool physical(char (&out)[PATH_MAX]) const {
        std::size_t prefix = 0;
        const Fixed *f = root != nullptr ? areaOf(current, currentLength, prefix) : nullptr;
        if (f == nullptr) {
            std::memcpy(out, current, currentLength + 1);
            return true;
        }
        const std::size_t rootLength = std::strlen(root), tail = currentLength - prefix;
        if (rootLength + f->spellingLength + tail + 1 > sizeof out)
            return false;
        std::memcpy(out, root, rootLength);
        std::memcpy(out + rootLength, f->spelling, f->spellingLength);
        std::memcpy(out + rootLength + f->spellingLength, current + prefix, tail + 1);
        return true;
    }

    void noteArea() {
        std::size_t prefix;
        if (root != nullptr && areaOf(current, currentLength, prefix) != nullptr)
            metFixed = true;
    }

    void setCurrent(const char *path, std::size_t length) {
        std::memcpy(current, path, length + 1);
        currentLength = length;
        noteArea();
    }

    void up() {
        while (currentLength > 1 && current[currentLength - 1] != '/')
            --currentLength;
        if (currentLength > 1)
            --currentLength;
        current[currentLength] = '\0';
        noteArea();
    }

    bool down(const char *name, std::size_t length) {
        const std::size_t slash = currentLength > 1 ? 1 : 0;
        if (currentLength + slash + length + 1 > sizeof current)
            return false;
        if (slash != 0)
            current[currentLength++] = '/';
        std::memcpy(current + currentLength, name, length);
        currentLength += length;
        current[currentLength] = '\0';
        noteArea();
        return true;
    }

    // The link's text, then what was still to walk after the link.
    bool splice(std::size_t linkLength) {
        const std::size_t rest = pendingLength - position;
        if (linkLength + 1 + rest + 1 > sizeof pending)
            return false;
        std::memmove(pending + linkLength + 1, pending + position, rest + 1);
        std::memcpy(pending, link, linkLength);
        pending[linkLength] = '/';
        pendingLength = linkLength + 1 + rest;
        position = 0;
        return true;
    }
};

// The base of a relative path: the working directory, or the directory that
// dirfd is open on, as the kernel names it. False when that cannot be known
// (no /proc, a working directory out of sight after chroot).
bool startAt(Walk &walk, int dirfd) {
    ssize_t n;
    if (dirfd == AT_FDCWD) {
        n = syscall(SYS_getcwd, walk.link, sizeof walk.link);
        n = n > 0 ? n - 1 : -1;  // counts its NUL
    } else {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd);
        n = readLink(self, walk.link, sizeof walk.link - 1);
    }
    if (n <= 0 || walk.link[0] != '/')
        return false;
    walk.link[n] = '\0';
    walk.setCurrent(walk.link, static_cast<std::size_t>(n));
    return true;
}

// A link of /proc that names no path ("pipe:[12]", "socket:[7]",
// "anon_inode:[eventfd]"): only the kernel can follow it.
bool namesNoPath(const char *target) { return target[0] != '/' && std::strchr(target, ':'); }

enum class Step { Done, Opaque, Failed };

Step walkPending(Walk &walk, Last last, bool endsWithSlash) {
    int links = 0;
    char physical[PATH_MAX];
    while (true) {
        while (walk.position < walk.pendingLength && walk.pending[walk.position] == '/')
            ++walk.position;
        if (walk.position >= walk.pendingLength)
            return Step::Done;
        const char *name = walk.pending + walk.position;
        std::size_t length = 0;
        while (walk.position + length < walk.pendingLength && name[length] != '/')
            ++length;
        walk.position += length;
        std::size_t after = walk.position;
        while (after < walk.pendingLength && walk.pending[after] == '/')
            ++after;
        const bool isLast = after >= walk.pendingLength;
        if (length == 1 && name[0] == '.')
            continue;
        if (length == 2 && name[0] == '.' && name[1] == '.') {
            walk.up();
            continue;
        }
        if (!walk.down(name, length)) {
            errno = ENAMETOOLONG;
            return Step::Failed;
        }
        if (isLast && last == Last::Keep && !endsWithSlash)
            continue;
        if (!walk.physical(physical)) {
            errno = ENAMETOOLONG;
            return Step::Failed;
        }
        // Not a link (EINVAL), or missing: the call itself will say.
        const ssize_t n = readLink(physical, walk.link, sizeof walk.link - 1);
        if (n < 0)
            continue;
        walk.link[n] = '\0';
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return Step::Failed;
        }
        if (namesNoPath(walk.link))
            return Step::Opaque;
        walk.up();
        if (walk.link[0] == '/')
            walk.setCurrent("/", 1);
        if (!walk.splice(static_cast<std::size_t>(n))) {
            errno = ENAMETOOLONG;
            return Step::Failed;
        }
    }
}

bool load(Walk &walk, const char *path, std::size_t length) {
    if (length + 1 > sizeof walk.pending)
        return false;
    std::memcpy(walk.pending, path, length + 1);
    walk.pendingLength = length;
    walk.position = 0;
    return true;
}

// The machine's own canonical forms of each fixed path, before any ROOT.
void resolveFixed() {
    const int saved = errno;
    for (Fixed &f : fixed) {
        for (Last last : {Last::Keep, Last::Follow}) {
            char *out = last == Last::Keep ? f.kept : f.followed;
            Walk walk;
            walk.root = nullptr;
            walk.setCurrent("/", 1);
            if (load(walk, f.spelling, f.spellingLength) &&
                walkPending(walk, last, false) == Step::Done)
                std::memcpy(out, walk.current, walk.currentLength + 1);
            else
                out[0] = '\0';
        }
    }
    errno = saved;
}

// The walk's buffers (16 KiB) are on the stack of this call only.
__attribute__((noinline)) Resolution walkToFixed(const char *root, int dirfd, const char *path,
                                                 Last last, char *moved, std::size_t size) {
    const int saved = errno;
    const std::size_t length = std::strlen(path);
    Walk walk;
    walk.root = root;
    if (path[0] == '/') {
        // The library's own spelling needs no look-up of the machine's
        // folders on the way: the area begins where the spelling ends.
        std::size_t prefix = 0;
        const Fixed *f = nullptr;
        for (const Fixed &candidate : fixed)
            if (inUse(candidate) &&
                within(path, length, candidate.spelling, candidate.spellingLength))
                f = &candidate;
        if (f != nullptr && f->kept[0] != '\0') {
            prefix = f->spellingLength;
            walk.setCurrent(f->kept, std::strlen(f->kept));
        } else {
            walk.setCurrent("/", 1);
        }
        if (!load(walk, path + prefix, length - prefix)) {
            errno = ENAMETOOLONG;
            return Resolution::Failed;
        }
    } else {
        if (!startAt(walk, dirfd)) {
            errno = saved;
            return Resolution::Unchanged;
        }
        if (!load(walk, path, length)) {
            errno = ENAMETOOLONG;
            return Resolution::Failed;
        }
    }
    switch (walkPending(walk, last, path[length - 1] == '/')) {
    case Step::Failed:
        return Resolution::Failed;
    case Step::Opaque:
        errno = saved;
        return Resolution::Unchanged;
    case Step::Done:
        break;
    }
    errno = saved;
    if (!walk.metFixed)
        return Resolution::Unchanged;
    char physical[PATH_MAX];
    const bool slash = path[length - 1] == '/';
    std::size_t n = 0;
    if (walk.physical(physical)) {
        n = std::strlen(physical);
        // A trailing slash still asks for a directory.
        if (slash && physical[n - 1] != '/' && n + 1 < sizeof physical) {
            physical[n++] = '/';
            physical[n] = '\0';
        }
    }
    if (n == 0 || n + 1 > size || (slash && physical[n - 1] != '/')) {
        errno = ENAMETOOLONG;
        return Resolution::Failed;
    }
    std::memcpy(moved, physical, n + 1);
    return Resolution::Moved;
}

}  // namespace

Resolution resolvePath(const char *root, int dirfd, const char *path, Last last, char *moved,
                       std::size_t size) noexcept {
    if (root == nullptr || path == nullptr || path[0] == '\0')
        return Resolution::Unchanged;
    pthread_once(&fixedResolved, resolveFixed);
    // The library's own spellings, the common case: no look-up, little stack.
    for (const Fixed &f : fixed) {
        if (inUse(f) && std::strcmp(path, f.spelling) == 0) {
            if (joinRoot(root, f.spelling, moved, size) != 0)
                return Resolution::Moved;
            errno = ENAMETOOLONG;
            return Resolution::Failed;
        }
    }
    return walkToFixed(root, dirfd, path, last, moved, size);
}

bool Target::aim(int dirfd, const char *given, Last last) noexcept {
    path = given;
    switch (resolvePath(kovaroot::root(), dirfd, given, last, buffer, sizeof buffer)) {
    case Resolution::Unchanged:
        return true;
    case Resolution::Moved:
        path = buffer;
        return true;
    case Resolution::Failed:
        break;
    }
    return false;
}

bool Target::aim(const char *given, Last last) noexcept { return aim(AT_FDCWD, given, last); }

}  // namespace kovaroot

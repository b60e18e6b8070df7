#ifndef KOVALOG_COMMON_LIBRARY_LOCK_H
#define KOVALOG_COMMON_LIBRARY_LOCK_H

namespace kovalog {

// Holds the library's one process-wide lock for the life of the scope. It
// serialises every section that swaps the process's SIGPIPE action (so the
// host's own action is always the one put back) and the level table's load.
// Across fork the lock is taken and released again on both sides, so a
// child never starts with it held.
class LibraryLock {
public:
    LibraryLock() noexcept;
    ~LibraryLock();
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
};

}  // namespace kovalog

#endif

#ifndef KOVALOG_CHANNEL_CACHED_CONNECTION_H
#define KOVALOG_CHANNEL_CACHED_CONNECTION_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace kovalog {

// A connection kept across calls and shared by every thread. Its number is
// never closed while a call may still write on it, so the host can never be
// handed that number for a file of its own in the middle of a send: a
// connection is replaced in place (dup2 onto its own number), and one that
// is dropped while calls are inside is shut down and marked, and closed by
// the last call out (or replaced by the next send).
//
// Every state change but a drop's mark happens under the open lock, held
// only for short sections that cannot block (dup2, close, a few loads).
class CachedConnection {
public:
    // What a call read of the connection: the number to write on (-1 for
    // none, a marked one counting as none) and the whole state, so that a
    // later step can tell whether another thread changed it meanwhile.
    struct Seen {
        int fd;
        uint64_t state;
    };

    // Held by a call from before it reads the connection until it is done
    // with the number it read.
    class Use {
    public:
        explicit Use(CachedConnection &connection) noexcept : connection_(connection) {
            connection_.users_.fetch_add(1);
        }
        ~Use() { connection_.leave(); }
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;

    private:
        CachedConnection &connection_;
    };

    constexpr explicit CachedConnection(pthread_mutex_t &openLock) noexcept
        : openLock_(&openLock) {}
    CachedConnection(const CachedConnection &) = delete;
    CachedConnection &operator=(const CachedConnection &) = delete;

    Seen current() const noexcept;

    // Makes fresh, a connected socket that only this thread knows, the
    // connection, unless another thread installed a working one since seen:
    // then fresh is closed and that one serves. A number that other calls
    // may still hold (a marked one, or seen's) gets fresh by dup2. Gives the
    // number to write on.
    int install(int fresh, Seen seen) noexcept;

    // After a write on seen found the peer gone. Replaced: another thread
    // changed the connection since (use current()). Otherwise it is marked
    // lost under the open lock, so that every call from now on sees none
    // and no later state is ever the lost connection again, and lost holds
    // that marked state. Alone: no other call holds it; it is taken out and
    // the caller closes seen.fd itself. Shared: other calls hold it; it
    // stays marked until install replaces it in place, keepLost or dropLost.
    enum class Loss { Replaced, Alone, Shared };
    Loss takeLost(Seen seen, Seen &lost) noexcept;

    // A Shared loss that could not be replaced. keepLost: it serves again
    // (its writes fail and are reported) until a reopen works. dropLost: it
    // is shut down, so that every write on it fails at once, and closed by
    // the last call out.
    void keepLost(Seen lost) noexcept;
    void dropLost(Seen lost) noexcept;

    // Drops seen's connection, when it is still the current one, as a
    // SIGPIPE would: a stream connection that failed in a way that leaves
    // it unfit (a write that timed out, possibly mid-frame).
    void discard(Seen seen) noexcept;

    // The SIGPIPE handlers' part: closes the connection at once when no call
    // is inside, else shuts it down and marks it. Async-signal-safe.
    void drop() noexcept;

    // At unload: closes the connection unless a call is inside.
    void closeIfIdle() noexcept;

    void lockForFork() noexcept;
    void unlockInParent() noexcept;
    // The child has only the forking thread: no call of another is inside.
    void resetInChild() noexcept;

private:
    void leave() noexcept;
    // Closes the connection (only a marked one: onlyMarked) when no call
    // uses it.
    void closeUnused(bool onlyMarked) noexcept;

    std::atomic<uint64_t> state_{0xFFFFFFFFu};  // no connection, version 0
    std::atomic<int> users_{0};
    pthread_mutex_t *openLock_;
};

}  // namespace kovalog

#endif

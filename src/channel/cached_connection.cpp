#include "channel/cached_connection.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kovalog {

namespace {

// The state in one word, so that a signal handler can change it with one
// compare-and-swap: the number (low 32 bits, all ones for none), a mark,
// and a version that every change counts up, so that a state read earlier
// is never mistaken for a later one with the same number.
constexpr uint64_t kNumberBits = 0xFFFFFFFFu;
constexpr uint64_t kMarked = uint64_t{1} << 32;
constexpr uint64_t kVersionStep = uint64_t{1} << 33;

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the state is changed from signal handlers");

int numberOf(uint64_t state) noexcept { return static_cast<int32_t>(state & kNumberBits); }
bool marked(uint64_t state) noexcept { return (state & kMarked) != 0; }
bool working(uint64_t state) noexcept { return numberOf(state) >= 0 && !marked(state); }

uint64_t next(uint64_t state, int fd, bool mark = false) noexcept {
    return ((state & ~(kNumberBits | kMarked)) + kVersionStep) | static_cast<uint32_t>(fd) |
           (mark ? kMarked : 0);
}

uint64_t none(uint64_t state) noexcept { return next(state, -1); }

class Locked {
public:
    explicit Locked(pthread_mutex_t *lock) noexcept : lock_(lock) { pthread_mutex_lock(lock_); }
    ~Locked() { pthread_mutex_unlock(lock_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t *lock_;
};

}  // namespace

CachedConnection::Seen CachedConnection::current() const noexcept {
    const uint64_t state = state_.load();
    return {working(state) ? numberOf(state) : -1, state};
}

int CachedConnection::install(int fresh, Seen seen) noexcept {
    const Locked lock(openLock_);
    uint64_t state = state_.load();
    for (;;) {
        if (working(state) && state != seen.state) {
            // Another thread's connection came first.
            close(fresh);
            return numberOf(state);
        }
        const int held = numberOf(state);
        if (held < 0) {
            // Nobody holds a number: fresh's own serves.
            state_.store(next(state, fresh));
            return fresh;
        }
        // Claimed first, so that a handler's close of a marked connection
        // cannot come between the dup2 and the new state.
        const uint64_t claimed = next(state, held, true);
        if (!state_.compare_exchange_strong(state, claimed))
            continue;
        dup2(fresh, held);
        close(fresh);
        state_.store(next(claimed, held));
        return held;
    }
}

CachedConnection::Loss CachedConnection::takeLost(Seen seen, Seen &lost) noexcept {
    const Locked lock(openLock_);
    uint64_t state = seen.state;
    const uint64_t marked = next(seen.state, numberOf(seen.state), true);
    if (!working(state) || !state_.compare_exchange_strong(state, marked))
        return Loss::Replaced;
    lost = {numberOf(marked), marked};
    // Read after the connection was marked: a call that reads it from now
    // on finds none, and one that read it before is counted.
    if (users_.load() != 1)
        return Loss::Shared;
    state_.store(none(marked));
    return Loss::Alone;
}

void CachedConnection::keepLost(Seen lost) noexcept {
    const Locked lock(openLock_);
    uint64_t state = lost.state;
    state_.compare_exchange_strong(state, next(lost.state, lost.fd));
}

void CachedConnection::dropLost(Seen lost) noexcept {
    const Locked lock(openLock_);
    if (state_.load() == lost.state)
        shutdown(lost.fd, SHUT_RDWR);
}

void CachedConnection::discard(Seen seen) noexcept {
    uint64_t state = seen.state;
    if (seen.fd >= 0 && state_.compare_exchange_strong(state, next(state, seen.fd, true)))
        shutdown(seen.fd, SHUT_RDWR);
}

void CachedConnection::drop() noexcept {
    // Counted as a call inside while it looks: no one closes the number it
    // read before it is done with it.
    users_.fetch_add(1);
    uint64_t state = state_.load();
    bool markedHere = false;
    while (working(state)) {
        if (state_.compare_exchange_weak(state, next(state, numberOf(state), true))) {
            markedHere = true;
            break;
        }
    }
    if (markedHere)
        shutdown(numberOf(state), SHUT_RDWR);
    if (users_.fetch_sub(1) != 1 || !markedHere)
        return;
    // No call was inside after the mark: every call from now on finds the
    // connection marked and leaves its number alone.
    uint64_t marked = next(state, numberOf(state), true);
    if (state_.compare_exchange_strong(marked, none(marked)))
        close(numberOf(marked));
}

void CachedConnection::leave() noexcept {
    if (users_.fetch_sub(1) == 1 && marked(state_.load()))
        closeUnused(true);
}

void CachedConnection::closeUnused(bool onlyMarked) noexcept {
    const Locked lock(openLock_);
    uint64_t state = state_.load();
    if (numberOf(state) < 0 || (onlyMarked && !marked(state)) || users_.load() != 0 ||
        !state_.compare_exchange_strong(state, none(state)))
        return;
    // A call may have come in, and read the number before it was marked,
    // since the count was read: then the number stays for the last one out.
    if (users_.load() == 0)
        close(numberOf(state));
    else
        state_.store(state);
}

void CachedConnection::closeIfIdle() noexcept { closeUnused(false); }

void CachedConnection::lockForFork() noexcept { pthread_mutex_lock(openLock_); }

void CachedConnection::unlockInParent() noexcept { pthread_mutex_unlock(openLock_); }

void CachedConnection::resetInChild() noexcept {
    users_.store(0);
    pthread_mutex_unlock(openLock_);
}

}  // namespace kovalog

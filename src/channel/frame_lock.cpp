#include "channel/frame_lock.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kovalog {

namespace {

// One lock a cache line, so that writers on different stripes never share
// one.
struct alignas(64) Stripe {
    pthread_mutex_t mutex;
};
static_assert(sizeof(Stripe) == 64, "a stripe is one cache line");

// The page shared with forked sessions.
struct SharedLocks {
    Stripe stripes[kFrameStripes];
    // Set while a long frame is written, by its writer, every stripe held.
    alignas(64) std::atomic<uint32_t> longFrameWriting;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

pthread_once_t sharedLocksOnce = PTHREAD_ONCE_INIT;
std::atomic<SharedLocks *> sharedLocks{nullptr};
// Only where no shared page could be mapped.
Stripe ownStripe = {PTHREAD_MUTEX_INITIALIZER};
std::atomic<uint32_t> ownLongFrameWriting{0};

// The process's pid, by which its threads choose their stripes (a session's
// threads look apart from another session's): asked once, and again in the
// child of a fork, never per frame.
std::atomic<pid_t> processId{0};

// The kernel puts up to half the send buffer less 64 bytes in one buffer of
// a stream write, and at most 32 KiB and a page's head since Linux 3.11,
// 16 KiB less the buffer's own bookkeeping before: 15 KiB is under both.
constexpr int kOnePieceAtMost = 15 * 1024;
constexpr int kSendBufferReserve = 64;
// Bytes that leave in one piece on every stream noted so far; -1 before
// the first.
std::atomic<int> onePieceBytes{-1};

// A frame that waits for its own stripe tries this many stripes first.
constexpr int kStripesTried = 4;

void mapSharedLocks() {
    processId.store(getpid(), std::memory_order_relaxed);
    void *page = mmap(nullptr, sizeof(SharedLocks), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return;
    // Zero-filled: no long frame is being written.
    auto *locks = static_cast<SharedLocks *>(page);
    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    made = made && pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
           pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;
    for (Stripe &stripe : locks->stripes)
        made = made && pthread_mutex_init(&stripe.mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made) {
        munmap(page, sizeof(SharedLocks));
        return;
    }
    // Stays mapped for the life of the process: a forked child may still
    // share it when this copy of the library is gone.
    sharedLocks.store(locks);
}

struct Locks {
    Stripe *stripes;
    int count;
    std::atomic<uint32_t> *longFrameWriting;
};

Locks locks() noexcept {
    SharedLocks *shared = sharedLocks.load();
    if (shared == nullptr)
        return {&ownStripe, 1, &ownLongFrameWriting};
    return {shared->stripes, kFrameStripes, &shared->longFrameWriting};
}

// Where the calling thread looks first: threads' descriptors lie pages
// apart, and the pid sets sessions apart whose threads lie alike.
int homeStripe(int count) noexcept {
    const auto thread = static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self()) >> 12);
    const auto pid = static_cast<uint32_t>(processId.load(std::memory_order_relaxed));
    const uint32_t mixed = (thread ^ pid * 0x85EBCA77u) * 0x9E3779B1u;
    return static_cast<int>((mixed >> 16) % static_cast<uint32_t>(count));
}

constexpr long kNanoseconds = 1'000'000'000;

long long nanosecondsOf(const timespec &t) noexcept {
    return static_cast<long long>(t.tv_sec) * kNanoseconds + t.tv_nsec;
}

timespec timespecOf(long long nanoseconds) noexcept {
    return {static_cast<time_t>(nanoseconds / kNanoseconds),
            static_cast<long>(nanoseconds % kNanoseconds)};
}

long long now(clockid_t clock) noexcept {
    timespec t{};
    clock_gettime(clock, &t);
    return nanosecondsOf(t);
}

}  // namespace

void prepareFrameLock() noexcept { pthread_once(&sharedLocksOnce, mapSharedLocks); }

bool leavesInOnePiece(size_t bytes) noexcept {
    const int bound = onePieceBytes.load(std::memory_order_relaxed);
    return bound >= 0 && bytes <= static_cast<size_t>(bound);
}

void noteStreamSendBuffer(int fd) noexcept {
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    int bound = 0;  // unknown: no frame is taken to leave in one piece
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) == 0 &&
        sendBuffer / 2 > kSendBufferReserve) {
        bound = sendBuffer / 2 - kSendBufferReserve;
        bound = bound < kOnePieceAtMost ? bound : kOnePieceAtMost;
    }
    int seen = onePieceBytes.load();
    while ((seen < 0 || bound < seen) && !onePieceBytes.compare_exchange_weak(seen, bound)) {
    }
}

FrameLock::FrameLock(bool onePiece, const timespec &timeout) noexcept : timeout_(timeout) {
    prepareFrameLock();
    if (onePiece && locks().count > 1)
        takeOne();
    else
        takeAll(!onePiece);
}

// 0 once stripe is held, else the error. A stripe whose holder died is
// made usable again: what the holder left on the stream is judged by
// whether it was writing a long frame.
int FrameLock::lock(int stripe) noexcept {
    pthread_mutex_t *mutex = &locks().stripes[stripe].mutex;
    int result = pthread_mutex_trylock(mutex);
    if (result == EBUSY) {
        // The clocks are read only when a stripe is busy, once for all of
        // them. The wait's own deadline is on the wall clock, which the
        // timed lock every tool knows takes; what is left afterwards is
        // measured on the steady one.
        if (!waited_) {
            waited_ = true;
            deadline_ = timespecOf(now(CLOCK_MONOTONIC) + nanosecondsOf(timeout_));
            wallDeadline_ = timespecOf(now(CLOCK_REALTIME) + nanosecondsOf(timeout_));
        }
        result = pthread_mutex_timedlock(mutex, &wallDeadline_);
    }
    if (result == EOWNERDEAD)
        result = pthread_mutex_consistent(mutex);
    return result;
}

void FrameLock::takeOne() noexcept {
    const Locks all = locks();
    const int home = homeStripe(all.count);
    for (int i = 0; i < kStripesTried && held_ == 0; ++i) {
        const int stripe = (home + i) % all.count;
        pthread_mutex_t *mutex = &all.stripes[stripe].mutex;
        int result = pthread_mutex_trylock(mutex);
        if (result == EOWNERDEAD)
            result = pthread_mutex_consistent(mutex);
        if (result == 0) {
            stripe_ = stripe;
            held_ = 1;
        }
    }
    // Held by the writer of a long frame, or by many at once: the frame
    // waits for its own.
    if (held_ == 0 && lock(home) == 0) {
        stripe_ = home;
        held_ = 1;
    }
    if (held_ == 1 && all.longFrameWriting->load() != 0) {
        // Its writer is gone: this frame takes every stripe to see to it.
        release();
        takeAll(false);
    }
}

void FrameLock::takeAll(bool longFrame) noexcept {
    const Locks all = locks();
    stripe_ = 0;
    for (int stripe = 0; stripe < all.count; ++stripe) {
        if (lock(stripe) != 0) {
            release();
            return;
        }
        ++held_;
    }
    alone_ = true;
    if (all.longFrameWriting->load() != 0)
        partialFrameLeft_ = true;
    else if (longFrame)
        all.longFrameWriting->store(1);
}

void FrameLock::release() noexcept {
    const Locks all = locks();
    // A long frame is over, or the partial one it found seen to.
    if (alone_)
        all.longFrameWriting->store(0);
    while (held_ > 0)
        pthread_mutex_unlock(&all.stripes[stripe_ + --held_].mutex);
    alone_ = false;
}

timespec FrameLock::remaining() const noexcept {
    constexpr long long kAtLeast = kNanoseconds / 1000;
    const long long left = nanosecondsOf(deadline_) - now(CLOCK_MONOTONIC);
    return timespecOf(left > kAtLeast ? left : kAtLeast);
}

FrameLock::~FrameLock() { release(); }

void resetFrameLockInChild() noexcept {
    processId.store(getpid(), std::memory_order_relaxed);
    if (sharedLocks.load() == nullptr) {
        pthread_mutex_init(&ownStripe.mutex, nullptr);
        ownLongFrameWriting.store(0);
    }
}

}  // namespace kovalog

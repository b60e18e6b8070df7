#include "channel/frame_lock.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>

namespace kovalog {

namespace {

pthread_once_t sharedLockOnce = PTHREAD_ONCE_INIT;
std::atomic<pthread_mutex_t *> sharedLock{nullptr};
// Only where no shared page could be mapped.
pthread_mutex_t ownLock = PTHREAD_MUTEX_INITIALIZER;

void mapSharedLock() {
    void *page = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return;
    auto *mutex = static_cast<pthread_mutex_t *>(page);
    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    made = made && pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
           pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
           pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made) {
        munmap(page, sizeof(pthread_mutex_t));
        return;
    }
    // Stays mapped for the life of the process: a forked child may still
    // share it when this copy of the library is gone.
    sharedLock.store(mutex);
}

pthread_mutex_t *frameMutex() noexcept {
    pthread_mutex_t *mutex = sharedLock.load();
    return mutex != nullptr ? mutex : &ownLock;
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

void prepareFrameLock() noexcept { pthread_once(&sharedLockOnce, mapSharedLock); }

FrameLock::FrameLock(const timespec &timeout) noexcept {
    prepareFrameLock();
    pthread_mutex_t *mutex = frameMutex();
    int result = pthread_mutex_trylock(mutex);
    if (result == EBUSY) {
        // The clocks are read only when the lock is busy. The wait's own
        // deadline is on the wall clock, which the timed lock every tool
        // knows takes; what is left afterwards is measured on the steady one.
        waited_ = true;
        deadline_ = timespecOf(now(CLOCK_MONOTONIC) + nanosecondsOf(timeout));
        const timespec wallDeadline = timespecOf(now(CLOCK_REALTIME) + nanosecondsOf(timeout));
        result = pthread_mutex_timedlock(mutex, &wallDeadline);
    }
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        ownerDied_ = true;
        result = 0;
    }
    held_ = result == 0;
}

timespec FrameLock::remaining() const noexcept {
    constexpr long long kAtLeast = kNanoseconds / 1000;
    const long long left = nanosecondsOf(deadline_) - now(CLOCK_MONOTONIC);
    return timespecOf(left > kAtLeast ? left : kAtLeast);
}

FrameLock::~FrameLock() {
    if (held_)
        pthread_mutex_unlock(frameMutex());
}

void resetFrameLockInChild() noexcept {
    if (sharedLock.load() == nullptr)
        pthread_mutex_init(&ownLock, nullptr);
}

}  // namespace kovalog

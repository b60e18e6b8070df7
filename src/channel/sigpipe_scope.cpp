#include "channel/sigpipe_scope.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "channel/frame_lock.h"
#include "common/errno_guard.h"

namespace kovalog {

namespace {

// The calls inside. A call joins or leaves a count above one without the
// lock; the lock is taken only to go from none to one (save and install)
// and from one to none (restore), so that busy threads never queue on it.
std::atomic<int> callsInside{0};
pthread_mutex_t swapLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by swapLock.
bool hostActionSaved = false;
struct sigaction hostAction;
// For the handlers, which take no lock: set (release) once hostAction is
// the host's, cleared before it is put back.
std::atomic<bool> hostActionReadable{false};

bool joinedWithoutLock() noexcept {
    int inside = callsInside.load();
    while (inside > 0)
        if (callsInside.compare_exchange_weak(inside, inside + 1))
            return true;
    return false;
}

bool leftWithoutLock() noexcept {
    int inside = callsInside.load();
    while (inside > 1)
        if (callsInside.compare_exchange_weak(inside, inside - 1))
            return true;
    return false;
}

}  // namespace

SigPipeScope::SigPipeScope(void (*handler)(int)) noexcept : inForce_(false) {
    if (joinedWithoutLock()) {
        // Set before the count went up from none, and left alone while
        // this call keeps it above none.
        inForce_ = hostActionSaved;
        return;
    }
    pthread_mutex_lock(&swapLock);
    // Only a holder of the lock moves the count up from none, and no call
    // moves a count of none otherwise: the first one in stores it.
    if (callsInside.load(std::memory_order_relaxed) == 0) {
        // Only the members sigaction reads are set: clearing the whole
        // struct (over a hundred bytes) compiles to a string store that
        // costs a few nanoseconds on every first call in, and a
        // single-threaded host's every call is a first call in.
        struct sigaction action;
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        hostActionSaved = sigaction(SIGPIPE, &action, &hostAction) == 0;
        hostActionReadable.store(hostActionSaved, std::memory_order_release);
        callsInside.store(1, std::memory_order_release);
    } else {
        callsInside.fetch_add(1);
    }
    inForce_ = hostActionSaved;
    pthread_mutex_unlock(&swapLock);
}

SigPipeScope::~SigPipeScope() {
    while (!leftWithoutLock()) {
        pthread_mutex_lock(&swapLock);
        int last = 1;
        // Fails when a call joined meanwhile: then this one is not the last.
        const bool wasLast = callsInside.compare_exchange_strong(last, 0);
        if (wasLast && hostActionSaved) {
            // A handler that read it set before this reads hostAction as it
            // stays until the next first call in, whatever the order here.
            hostActionReadable.store(false, std::memory_order_release);
            sigaction(SIGPIPE, &hostAction, nullptr);
            hostActionSaved = false;
        }
        pthread_mutex_unlock(&swapLock);
        if (wasLast)
            return;
    }
}

namespace {

// The threads in a stream write, one slot per frame stripe (0 for none), a
// cache line each as many threads write frames at once, and whether a
// SIGPIPE reached each meanwhile. Only the writing thread and its own
// handlers set a slot (a handler of another thread finds another pthread_t
// and goes on), and one writer hands it to the next under the stripe's
// lock: so the orders that matter are those of one thread and its handlers,
// which signal fences keep, and no read-modify-write is needed.
struct alignas(64) StreamWriter {
    std::atomic<pthread_t> thread{0};
    std::atomic<bool> sigPipe{false};
};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "read by a signal handler");
constinit StreamWriter streamWriters[kFrameStripes];

}  // namespace

void beginStreamWrite(int stripe) noexcept {
    streamWriters[stripe].thread.store(pthread_self(), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool endStreamWrite(int stripe) noexcept {
    StreamWriter &writer = streamWriters[stripe];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    writer.thread.store(pthread_t{}, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // No handler of this thread sets it from here on.
    const bool raised = writer.sigPipe.load(std::memory_order_relaxed);
    if (raised)
        writer.sigPipe.store(false, std::memory_order_relaxed);
    return raised;
}

bool notedInStreamWrite() noexcept {
    const pthread_t self = pthread_self();
    for (StreamWriter &writer : streamWriters)
        if (pthread_equal(writer.thread.load(std::memory_order_relaxed), self)) {
            writer.sigPipe.store(true, std::memory_order_relaxed);
            return true;
        }
    return false;
}

void takeOwnBlockedSigPipe() noexcept {
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGPIPE) != 1)
        return;
    const ErrnoGuard keepErrno;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec noWait{};
    sigtimedwait(&pipe, nullptr, &noWait);
}

bool runHostSigPipeAction(int signalNumber, void (*self)(int)) noexcept {
    if (!hostActionReadable.load(std::memory_order_acquire))
        return false;
    const struct sigaction &host = hostAction;
    if ((host.sa_flags & SA_SIGINFO) == 0 && host.sa_handler == self)
        return false;
    if ((host.sa_flags & SA_SIGINFO) == 0 && host.sa_handler == SIG_IGN)
        return true;
    if ((host.sa_flags & SA_SIGINFO) == 0 && host.sa_handler == SIG_DFL) {
        // Delivered once this handler returns (SIGPIPE is blocked while it
        // runs), under the default action: the end the host chose.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(SIGPIPE, &byDefault, nullptr);
        raise(SIGPIPE);
        return true;
    }
    sigset_t previous;
    const bool masked = pthread_sigmask(SIG_BLOCK, &host.sa_mask, &previous) == 0;
    if ((host.sa_flags & SA_SIGINFO) != 0) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        info.si_signo = signalNumber;
        host.sa_sigaction(signalNumber, &info, nullptr);
    } else {
        host.sa_handler(signalNumber);
    }
    if (masked)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void lockSigPipeSwapForFork() noexcept { pthread_mutex_lock(&swapLock); }

void unlockSigPipeSwapInParent() noexcept { pthread_mutex_unlock(&swapLock); }

void resetSigPipeSwapInChild() noexcept {
    // The calls that were inside belong to threads the child does not have.
    hostActionReadable.store(false);
    if (callsInside.load() != 0 && hostActionSaved)
        sigaction(SIGPIPE, &hostAction, nullptr);
    callsInside.store(0);
    hostActionSaved = false;
    // Marks of threads the child does not have, which a thread it makes
    // later could match.
    for (StreamWriter &writer : streamWriters) {
        writer.thread.store(pthread_t{}, std::memory_order_relaxed);
        writer.sigPipe.store(false, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&swapLock);
}

}  // namespace kovalog

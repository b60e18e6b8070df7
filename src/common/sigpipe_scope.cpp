#include "common/sigpipe_scope.h"

#include <pthread.h>

#include <atomic>

#include "common/fork_handlers.h"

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
    registerForkHandlers();
    if (joinedWithoutLock()) {
        // Set before the count went up from none, and left alone while
        // this call keeps it above none.
        inForce_ = hostActionSaved;
        return;
    }
    pthread_mutex_lock(&swapLock);
    // Only a holder of the lock moves the count up from none.
    if (callsInside.load() == 0) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        hostActionSaved = sigaction(SIGPIPE, &action, &hostAction) == 0;
    }
    inForce_ = hostActionSaved;
    callsInside.fetch_add(1);
    pthread_mutex_unlock(&swapLock);
}

SigPipeScope::~SigPipeScope() {
    while (!leftWithoutLock()) {
        pthread_mutex_lock(&swapLock);
        int last = 1;
        // Fails when a call joined meanwhile: then this one is not the last.
        const bool wasLast = callsInside.compare_exchange_strong(last, 0);
        if (wasLast && hostActionSaved) {
            sigaction(SIGPIPE, &hostAction, nullptr);
            hostActionSaved = false;
        }
        pthread_mutex_unlock(&swapLock);
        if (wasLast)
            return;
    }
}

void lockSigPipeSwapForFork() noexcept { pthread_mutex_lock(&swapLock); }

void unlockSigPipeSwapInParent() noexcept { pthread_mutex_unlock(&swapLock); }

void resetSigPipeSwapInChild() noexcept {
    // The calls that were inside belong to threads the child does not have.
    if (callsInside.load() != 0 && hostActionSaved)
        sigaction(SIGPIPE, &hostAction, nullptr);
    callsInside.store(0);
    hostActionSaved = false;
    pthread_mutex_unlock(&swapLock);
}

}  // namespace kovalog

#include "common/sigpipe_scope.h"

#include <pthread.h>

#include "common/fork_handlers.h"

namespace kovalog {

namespace {

pthread_mutex_t swapLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by swapLock.
int callsInside = 0;
bool hostActionSaved = false;
struct sigaction hostAction;

}  // namespace

SigPipeScope::SigPipeScope(const struct sigaction &action) noexcept {
    registerForkHandlers();
    pthread_mutex_lock(&swapLock);
    if (callsInside++ == 0)
        hostActionSaved = sigaction(SIGPIPE, &action, &hostAction) == 0;
    pthread_mutex_unlock(&swapLock);
}

SigPipeScope::~SigPipeScope() {
    pthread_mutex_lock(&swapLock);
    if (--callsInside == 0 && hostActionSaved) {
        sigaction(SIGPIPE, &hostAction, nullptr);
        hostActionSaved = false;
    }
    pthread_mutex_unlock(&swapLock);
}

void lockSigPipeSwapForFork() noexcept { pthread_mutex_lock(&swapLock); }

void unlockSigPipeSwapInParent() noexcept { pthread_mutex_unlock(&swapLock); }

void resetSigPipeSwapInChild() noexcept {
    // The calls that were inside belong to threads the child does not have.
    if (callsInside != 0 && hostActionSaved)
        sigaction(SIGPIPE, &hostAction, nullptr);
    callsInside = 0;
    hostActionSaved = false;
    pthread_mutex_unlock(&swapLock);
}

}  // namespace kovalog

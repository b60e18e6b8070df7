#include "common/library_lock.h"

#include <pthread.h>

namespace kovalog {

namespace {

pthread_mutex_t libraryMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void lockBeforeFork() { pthread_mutex_lock(&libraryMutex); }
void unlockAfterFork() { pthread_mutex_unlock(&libraryMutex); }

// Registered on first use rather than at load: the library runs no static
// constructor. Registered from the library, the handlers go with it when
// it is unloaded.
void registerForkHandlers() { pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork); }

}  // namespace

LibraryLock::LibraryLock() noexcept {
    pthread_once(&forkHandlersOnce, registerForkHandlers);
    pthread_mutex_lock(&libraryMutex);
}

LibraryLock::~LibraryLock() { pthread_mutex_unlock(&libraryMutex); }

}  // namespace kovalog

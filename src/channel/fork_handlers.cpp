#include "common/fork_handlers.h"

#include <pthread.h>

#include "common/channels.h"
#include "common/frame_lock.h"
#include "common/sigpipe_scope.h"
#include "common/syslog_write_marks.h"

namespace kovalog {

namespace {

pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void beforeFork() {
    lockSigPipeSwapForFork();
    forEachChannel([](CachedConnection &connection) { connection.lockForFork(); });
}

void inParent() {
    forEachChannel([](CachedConnection &connection) { connection.unlockInParent(); });
    unlockSigPipeSwapInParent();
}

void inChild() {
    forEachChannel([](CachedConnection &connection) { connection.resetInChild(); });
    resetFrameLockInChild();
    resetSigPipeSwapInChild();
    forgetSyslogWritesInChild();
}

// Registered on first use rather than at load: the library runs no static
// constructor. Registered from the library, the handlers go with it when
// it is unloaded.
void registerOnce() { pthread_atfork(beforeFork, inParent, inChild); }

}  // namespace

void registerForkHandlers() noexcept { pthread_once(&forkHandlersOnce, registerOnce); }

}  // namespace kovalog

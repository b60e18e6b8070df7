#include "channel/fork_handlers.h"

#include <pthread.h>

#include "channel/channels.h"
#include "channel/frame_lock.h"
#include "channel/sigpipe_scope.h"
#include "channel/syslog_write_marks.h"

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

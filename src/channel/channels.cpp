#include "channel/channels.h"

#include <pthread.h>

namespace kovalog {

namespace {

pthread_mutex_t coreDaemonLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t ftpDaemonLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t ftpSyslogLock = PTHREAD_MUTEX_INITIALIZER;

constinit CachedConnection coreDaemon(coreDaemonLock);
constinit CachedConnection ftpDaemon(ftpDaemonLock);
constinit CachedConnection ftpSyslog(ftpSyslogLock);

// At unload the cached sockets go with the library: a host that reloads it
// would otherwise keep one more set per reload. A destructor function, not
// a global object's (the library runs no static constructor or
// destructor of an object). It also runs at exit, where closing a
// connection that no call uses changes nothing for the process.
__attribute__((destructor)) void closeCachedConnections() {
    forEachChannel([](CachedConnection &connection) { connection.closeIfIdle(); });
}

}  // namespace

CachedConnection &coreDaemonConnection() noexcept { return coreDaemon; }
CachedConnection &ftpDaemonConnection() noexcept { return ftpDaemon; }
CachedConnection &ftpSyslogConnection() noexcept { return ftpSyslog; }

}  // namespace kovalog

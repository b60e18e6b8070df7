// KOVALogSocketOpen and KOVALogSocketClose: a datagram connection to the
// log daemon, opened and closed with the messages of the core unit.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channel/unix_connection.h"
#include "common/export.h"
#include "common/fixed_paths.h"
#include "common/unit_names.h"

using kovalog::xfer::kUnitName;

// Turns the step at which connectUnix stopped into the result: a descriptor, which the caller then
// owns and can end with KOVALogSocketClose, or -1 after one syslog line.
KOVALOG_EXPORT int KOVALogSocketOpen(void) {
    const kovalog::UnixConnection connection =
        kovalog::connectUnix(SOCK_DGRAM, kovalog::kLogDaemonAddress);
    switch (connection.failedAt) {
    case kovalog::ConnectStep::Socket:
        // The text carries __LINE__, so adding or removing lines above changes the number logged.
        syslog(LOG_INFO, "%s (%d) failed to connect socket.(%s)", kUnitName, __LINE__,
               strerror(connection.error));
        return -1;
    case kovalog::ConnectStep::Connect:
        syslog(LOG_INFO, "%s (%d) Failed to connect to %s (%s)", kUnitName, __LINE__,
               kovalog::kLogDaemonPath, strerror(connection.error));
        return -1;
    case kovalog::ConnectStep::None:
        break;
    }
    return connection.fd;
}

KOVALOG_EXPORT int KOVALogSocketClose(int fd) {
    // The -1 of a failed open ends here, with no syslog line.
    if (fd < 0)
        return -1;
    // Not retried on failure: Linux frees the number even when close reports EINTR, and another
    // thread may have it by then.
    if (close(fd) == -1) {
        syslog(LOG_INFO, "%s (%d) Failed to close socket (%d) (%s)", kUnitName, __LINE__, fd,
               strerror(errno));
        return -1;
    }
    return 0;
}

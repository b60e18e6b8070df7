// SigPipe: the SIGPIPE handler that XferLogSend installs around its write,
// and that hosts may call to drop the cached connection to the log daemon.

#include "channel/channels.h"
#include "channel/sigpipe_scope.h"
#include "channel/syslog_write_marks.h"
#include "common/errno_guard.h"
#include "common/export.h"

KOVALOG_EXPORT void SigPipe(int signalNumber) {
    // The thread's own syslog write found its connection dropped: that
    // costs the message alone.
    if (kovalog::syslogWriteInThisThread())
        return;
    // A handler may run between the host's failed call and its look at
    // errno; a failing close here must not change what the host sees.
    const kovalog::ErrnoGuard keepErrno;
    // A datagram write never raises SIGPIPE: one that arrives while a send
    // is inside is the FTP entry's (its handler may have been kept for this
    // one) or the host's own, which goes to the host's action; the
    // connection is untouched. Called directly, it drops the connection.
    if (!kovalog::notedInStreamWrite() && !kovalog::runHostSigPipeAction(signalNumber, SigPipe))
        kovalog::coreDaemonConnection().drop();
}

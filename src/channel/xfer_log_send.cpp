// The cached datagram connection to the log daemon: XferLogSend and the
// functions around it.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channel/channels.h"
#include "channel/datagram_channel.h"
#include "common/export.h"
#include "common/fixed_paths.h"
#include "channel/sigpipe_scope.h"
#include "channel/syslog_write_marks.h"
#include "common/unit_names.h"
#include "channel/unix_connection.h"

using kovalog::xfer::kUnitName;

KOVALOG_EXPORT void SigPipe(int signalNumber) {
    // The thread's own syslog write found its connection dropped: that
    // costs the message alone.
    if (kovalog::syslogWriteInThisThread())
        return;
    // A handler may run between the host's failed call and its look at
    // errno; a failing close here must not change what the host sees.
    const int savedErrno = errno;
    // A datagram write never raises SIGPIPE: one that arrives while a send
    // is inside is the FTP entry's (its handler may have been kept for this
    // one) or the host's own, which goes to the host's action; the
    // connection is untouched. Called directly, it drops the connection.
    if (!kovalog::notedInStreamWrite() && !kovalog::runHostSigPipeAction(signalNumber, SigPipe))
        kovalog::coreDaemonConnection().drop();
    errno = savedErrno;
}

KOVALOG_EXPORT int KOVALogSocketOpen(void) {
    const kovalog::UnixConnection connection =
        kovalog::connectUnix(SOCK_DGRAM, kovalog::kLogDaemonAddress);
    switch (connection.failedAt) {
    case kovalog::ConnectStep::Socket:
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
    if (fd < 0)
        return -1;
    if (close(fd) == -1) {
        syslog(LOG_INFO, "%s (%d) Failed to close socket (%d) (%s)", kUnitName, __LINE__, fd,
               strerror(errno));
        return -1;
    }
    return 0;
}

namespace {

int openDaemonConnection() noexcept { return KOVALogSocketOpen(); }
int closeLostConnection(int fd) noexcept { return KOVALogSocketClose(fd); }

// xferLogSocket, opened and closed by the exported functions.
kovalog::DatagramChannel daemonChannel() noexcept {
    return {kovalog::coreDaemonConnection(), openDaemonConnection, closeLostConnection, false};
}

}  // namespace

KOVALOG_EXPORT int XferLogSend(const char *record, size_t length) {
    const kovalog::SigPipeScope sigPipe(SigPipe);
    const kovalog::DatagramChannel channel = daemonChannel();
    const kovalog::CachedConnection::Use use(channel.connection);

    kovalog::CachedConnection::Seen seen;
    const int fd = kovalog::connectionFor(channel, seen);
    if (fd == -1) {
        syslog(LOG_ERR, "%s (%d) KOVALogSocketOpen Failed", kUnitName, __LINE__);
        return -1;
    }
    if (kovalog::writeRetryingEintr(fd, record, length) != -1)
        return 0;

    if (!kovalog::peerGone(errno)) {
        // The caller is told success (the event still goes to syslog), so
        // at least the host's log must say that this record never left.
        syslog(LOG_ERR, "%s (%d) Fail to write log to kovalogd socket (%s)", kUnitName, __LINE__,
               strerror(errno));
        return 0;
    }

    // The daemon was restarted and our peer is gone.
    switch (kovalog::resendAfterLoss(channel, seen, record, length)) {
    case kovalog::Resend::Written:
        return 0;
    case kovalog::Resend::CloseFailed:
        return -1;
    case kovalog::Resend::ReopenFailed:
        syslog(LOG_ERR, "%s (%d) KOVALogSocketOpen Failed", kUnitName, __LINE__);
        return -1;
    case kovalog::Resend::WriteFailed:
        syslog(LOG_ERR, "Fail to write log to kovalogd socket");
        return 0;
    case kovalog::Resend::LostAgain:
        // The caller must not be told success for a record no daemon got.
        syslog(LOG_ERR, "Fail to write log to kovalogd socket");
        return -1;
    }
    return 0;
}

// XferLogSend: a record over the cached datagram connection to the log
// daemon, opened again once when the daemon was restarted.
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "channel/channels.h"
#include "channel/datagram_channel.h"
#include "channel/entry_scope.h"
#include "channel/xfer_log_send.h"
#include "common/export.h"
#include "common/unit_names.h"

using kovalog::xfer::kUnitName;

namespace {

int openDaemonConnection() noexcept { return KOVALogSocketOpen(); }
int closeLostConnection(int fd) noexcept { return KOVALogSocketClose(fd); }

// xferLogSocket, opened and closed by the exported functions.
kovalog::DatagramChannel daemonChannel() noexcept {
    return {kovalog::coreDaemonConnection(), openDaemonConnection, closeLostConnection, false};
}

}  // namespace

KOVALOG_EXPORT int XferLogSend(const char *record, size_t length) {
    const kovalog::EntryScope sigPipe(SigPipe);
    return kovalog::sendXferRecord(record, length);
}

int kovalog::sendXferRecord(const char *record, size_t length) noexcept {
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

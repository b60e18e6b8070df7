// The FTP service's entry, on two connections of its own kept across calls
// (a session process may open them ahead, then lose sight of the sockets'
// paths in a chroot).
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channel/channels.h"
#include "channel/datagram_channel.h"
#include "channel/entry_scope.h"
#include "common/event_arguments.h"
#include "common/errno_guard.h"
#include "common/export.h"
#include "common/fixed_paths.h"
#include "channel/frame_lock.h"
#include "common/protocol_table.h"
#include "channel/sigpipe_scope.h"
#include "channel/syslog_write_marks.h"
#include "common/transfer_record.h"
#include "common/unit_names.h"
#include "channel/unix_connection.h"
#include "syslog/syslog_message.h"

using kovalog::CachedConnection;
using kovalog::ftp::kUnitName;

namespace {

void FtpSigPipe(int signalNumber) {
    // A core call's syslog write in this thread, under this handler when an
    // FTP call installed it first: none of the FTP entry's connections.
    if (kovalog::syslogWriteInThisThread())
        return;
    // Runs between the interrupted call and its look at errno.
    const kovalog::ErrnoGuard keepErrno;
    if (!kovalog::notedInStreamWrite())
        kovalog::runHostSigPipeAction(signalNumber, FtpSigPipe);
}

// One frame written by this thread, under the frame lock's stripe: -1 with
// the writer's errno. A SIGPIPE that the write raised (it failed with EPIPE)
// is the library's and is consumed; one that reached the thread otherwise is
// the host's, and goes to the host's action now.
int writeFrame(const kovalog::xfer::SyslogMessage &message, int fd, int stripe) noexcept {
    kovalog::beginStreamWrite(stripe);
    const int result = message.writeTo(fd);
    const kovalog::ErrnoGuard writerError;
    const bool raised = kovalog::endStreamWrite(stripe);
    if (result < 0 && writerError.saved() == EPIPE) {
        if (!raised)
            kovalog::takeOwnBlockedSigPipe();
    } else if (raised) {
        raise(SIGPIPE);
    }
    return result;
}

int openDaemonConnection() noexcept {
    const kovalog::UnixConnection daemon =
        kovalog::connectUnix(SOCK_DGRAM, kovalog::kLogDaemonAddress);
    if (daemon.failedAt == kovalog::ConnectStep::Socket) {
        syslog(LOG_ERR, "%s (%d) failed to connect socket.(%s)", kUnitName, __LINE__,
               strerror(daemon.error));
        return -1;
    }
    if (daemon.failedAt == kovalog::ConnectStep::Connect) {
        syslog(LOG_ERR, "%s (%d) Failed to connect to %s (%s)", kUnitName, __LINE__,
               kovalog::kLogDaemonPath, strerror(daemon.error));
        return -1;
    }
    return daemon.fd;
}

// The reopen after a lost connection says nothing of its own: the record's
// failure is reported once, by the write.
int reopenDaemonConnection() noexcept {
    return kovalog::connectUnix(SOCK_DGRAM, kovalog::kLogDaemonAddress).fd;
}

kovalog::DatagramChannel daemonChannel() noexcept {
    return {kovalog::ftpDaemonConnection(), openDaemonConnection, nullptr, true};
}

// The stream connection, opened when there is none. Its connect waits (up
// to the send time-out) outside every lock.
bool openSyslogConnection() noexcept {
    CachedConnection &connection = kovalog::ftpSyslogConnection();
    const CachedConnection::Seen seen = connection.current();
    if (seen.fd >= 0)
        return true;
    kovalog::prepareFrameLock();  // before any fork can share the stream
    const kovalog::UnixConnection syslogd =
        kovalog::connectUnix(SOCK_STREAM, kovalog::kSyslogAddress);
    if (syslogd.failedAt == kovalog::ConnectStep::Socket)
        return false;
    if (syslogd.failedAt == kovalog::ConnectStep::Connect) {
        syslog(LOG_ERR, "Error connecting to target server: %s\n", strerror(syslogd.error));
        return false;
    }
    kovalog::noteStreamSendBuffer(syslogd.fd);
    connection.install(syslogd.fd, seen);
    return true;
}

// Opens whichever connection is not open, the datagram one first. False
// when one could not be opened; one that did open stays.
bool openConnections(CachedConnection::Seen &daemon) noexcept {
    if (kovalog::connectionFor(daemonChannel(), daemon) < 0)
        return false;
    return openSyslogConnection();
}

// Out of line, so that the record buffer is gone from the stack before the
// syslog forwarding puts its own buffers there.
__attribute__((noinline)) void writeRecord(const kovalog::EventTexts &texts, uint64_t size,
                                           int isDir, CachedConnection::Seen daemon) noexcept {
    char record[kovalog::kRecordSize];
    const size_t length = kovalog::formatTransferRecord(record, sizeof record,
                                                        kovalog::kFtpProtocol, texts, size, isDir);
    // A handler that ran since the open leaves the number shut down, not
    // closed: the write fails and is reported.
    bool written = kovalog::writeRetryingEintr(daemon.fd, record, length) >= 0;
    if (!written && kovalog::peerGone(errno)) {
        const kovalog::DatagramChannel channel{kovalog::ftpDaemonConnection(),
                                               reopenDaemonConnection, nullptr, true};
        written =
            kovalog::resendAfterLoss(channel, daemon, record, length) == kovalog::Resend::Written;
    }
    if (!written)
        syslog(LOG_ERR, "Fail to write log to kovalogd socket");
}

// A failed frame write after which the stream is unfit: it timed out
// (possibly mid-frame: no frame may follow a partial one) or the daemon is
// gone.
bool streamUnfit(int error) noexcept {
    return error == EAGAIN || error == EWOULDBLOCK || error == EPIPE || error == ECONNRESET ||
           error == ENOTCONN;
}

// The send time-out of the stream connection (shared with every process
// that shares the stream; changed and put back only by a frame written
// alone, every stripe of the frame lock held).
bool setSendTimeout(int fd, const timespec &timeout) noexcept {
    const timeval value{timeout.tv_sec, static_cast<suseconds_t>(timeout.tv_nsec / 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// One frame on the shared stream connection: composed outside the frame
// lock, written under it, on the connection as it is once the lock is held.
// A frame that leaves in one piece is written beside other such frames, and
// its one write either queues it whole or fails having sent nothing: it
// keeps the whole time-out for it, after at most the time-out's wait for
// its stripe, and never changes the time-out the others write with. A
// longer frame, written alone, shares one time-out between the wait for
// every stripe and its writes: one that waited is given only what is left
// of it. So a forwarding takes at most about twice the time-out (the
// platform writer continues a short write once) however many writers queue.
void forward(const kovalog::EventTexts &texts, uint64_t size, int isDir) noexcept {
    kovalog::xfer::SyslogMessage message;
    if (!message.compose(texts, size, isDir, kovalog::kFtpProtocol))
        return;
    CachedConnection &connection = kovalog::ftpSyslogConnection();
    const kovalog::FrameLock lock(kovalog::leavesInOnePiece(message.frameBytesAtMost()),
                                  kovalog::kStreamSendTimeout);
    if (!lock.held()) {
        syslog(LOG_ERR, "Fail to write socket");
        return;
    }
    const CachedConnection::Seen seen = connection.current();
    if (lock.partialFrameLeft()) {
        // No frame may follow it.
        connection.discard(seen);
        syslog(LOG_ERR, "Fail to write socket");
        return;
    }
    const bool shortened =
        lock.alone() && lock.waited() && seen.fd >= 0 && setSendTimeout(seen.fd, lock.remaining());
    if (writeFrame(message, seen.fd, lock.stripe()) < 0 && streamUnfit(errno))
        connection.discard(seen);
    else if (shortened)
        setSendTimeout(seen.fd, kovalog::kStreamSendTimeout);
}

}  // namespace

KOVALOG_EXPORT KOVALOG_FLATTENED int KOVALogFTPXferLog(const char *ip, const char *user,
                                                       const char *event, uint64_t size,
                                                       const char *path, int isDir,
                                                       int connectOnly) {
    if (connectOnly == 0 && !kovalog::eventArgumentsValid(kUnitName, ip, user, event, path))
        return -1;

    const kovalog::EntryScope sigPipe(FtpSigPipe);
    const CachedConnection::Use daemonUse(kovalog::ftpDaemonConnection());
    const CachedConnection::Use syslogUse(kovalog::ftpSyslogConnection());
    CachedConnection::Seen daemon;
    if (!openConnections(daemon))
        return -1;
    if (connectOnly != 0)
        return 0;

    const kovalog::EventTexts texts = kovalog::EventTexts::of(ip, user, event, path);
    writeRecord(texts, size, isDir, daemon);
    forward(texts, size, isDir);
    return 0;
}

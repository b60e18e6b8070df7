// The FTP service's entry, on two connections of its own kept across calls
// (a session process may open them ahead, then lose sight of the sockets'
// paths in a chroot).
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/export.h"
#include "common/fixed_paths.h"
#include "common/library_lock.h"
#include "common/sigpipe_scope.h"
#include "common/transfer_record.h"
#include "common/unix_connection.h"
#include "common/write_retrying.h"
#include "fileoperationlogxfer/syslog_send.h"
#include "ftpxfer/unit_name.h"

using kovalog::ftp::kUnitName;

namespace {

// Written by FtpSigPipe from signal context, hence volatile sig_atomic_t.
volatile sig_atomic_t ftpXferLogSocket = -1;
volatile sig_atomic_t ftpSyslogSocket = -1;

void FtpSigPipe(int) {
    // Runs between the interrupted call and its look at errno.
    const int savedErrno = errno;
    if (ftpXferLogSocket != -1)
        close(ftpXferLogSocket);
    ftpXferLogSocket = -1;
    if (ftpSyslogSocket != -1)
        close(ftpSyslogSocket);
    ftpSyslogSocket = -1;
    errno = savedErrno;
}

constinit const struct sigaction ftpSigPipeAction = kovalog::handlerAction(FtpSigPipe);

// A SIGPIPE that the caller's thread keeps blocked never reaches
// FtpSigPipe: it would stay pending for the host (and kill it once
// unblocked under the default action), and the broken stream connection
// would be kept, failing every later forwarding. Called after a failed
// forwarding only, so a working connection costs no system call: the
// pending SIGPIPE is taken and handled as the handler would.
void takeBlockedSigPipe() noexcept {
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGPIPE) != 1)
        return;
    const int saved = errno;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec noWait{};
    if (sigtimedwait(&pipe, nullptr, &noWait) == SIGPIPE)
        FtpSigPipe(SIGPIPE);
    errno = saved;
}

// Opens whichever connection is not open, the datagram one first. False
// when one could not be opened; one that did open stays.
bool openConnections() noexcept {
    if (ftpXferLogSocket == -1) {
        const kovalog::UnixConnection daemon =
            kovalog::connectUnix(SOCK_DGRAM, kovalog::kLogDaemonAddress);
        if (daemon.failedAt == kovalog::ConnectStep::Socket) {
            syslog(LOG_ERR, "%s (%d) failed to connect socket.(%s)", kUnitName, __LINE__,
                   strerror(daemon.error));
            return false;
        }
        if (daemon.failedAt == kovalog::ConnectStep::Connect) {
            syslog(LOG_ERR, "%s (%d) Failed to connect to %s (%s)", kUnitName, __LINE__,
                   kovalog::kLogDaemonPath, strerror(daemon.error));
            return false;
        }
        ftpXferLogSocket = daemon.fd;
    }
    if (ftpSyslogSocket == -1) {
        const kovalog::UnixConnection syslogd =
            kovalog::connectUnix(SOCK_STREAM, kovalog::kSyslogAddress);
        if (syslogd.failedAt == kovalog::ConnectStep::Socket)
            return false;
        if (syslogd.failedAt == kovalog::ConnectStep::Connect) {
            syslog(LOG_ERR, "Error connecting to target server: %s\n", strerror(syslogd.error));
            return false;
        }
        ftpSyslogSocket = syslogd.fd;
    }
    return true;
}

// A refused write (or, after a refusal, a write on a socket the kernel has
// disconnected) means the daemon was restarted: without a new connection
// every later record of the process would be lost. When the daemon's path
// cannot be reached any more, the old descriptor is kept.
bool peerGone(int error) { return error == ECONNREFUSED || error == ENOTCONN; }

// Out of line, so that the record buffer is gone from the stack before the
// syslog forwarding puts its own buffers there.
__attribute__((noinline)) void writeRecord(const kovalog::EventTexts &texts, uint64_t size,
                                           int isDir) noexcept {
    char record[kovalog::kRecordSize];
    const size_t length = kovalog::formatTransferRecord(record, sizeof record,
                                                        kovalog::ftp::kFtpProtocol, texts, size,
                                                        isDir);
    ssize_t written = kovalog::writeRetryingEintr(&ftpXferLogSocket, record, length);
    if (written < 0 && peerGone(errno)) {
        const kovalog::UnixConnection daemon =
            kovalog::connectUnix(SOCK_DGRAM, kovalog::kLogDaemonAddress);
        if (daemon.fd >= 0) {
            const int gone = ftpXferLogSocket;
            ftpXferLogSocket = daemon.fd;
            if (gone != -1)
                close(gone);
            written = kovalog::writeRetryingEintr(&ftpXferLogSocket, record, length);
        }
    }
    if (written < 0)
        syslog(LOG_ERR, "Fail to write log to kovalogd socket");
}

}  // namespace

KOVALOG_EXPORT int KOVALogFTPXferLog(const char *ip, const char *user, const char *event,
                                     uint64_t size, const char *path, int isDir,
                                     int connectOnly) {
    if (connectOnly == 0) {
        if (ip == nullptr || user == nullptr || event == nullptr || path == nullptr) {
            syslog(LOG_ERR, "%s (%d) Bad parameter.", kUnitName, __LINE__);
            return -1;
        }
        if (IsValidIP(ip) == 0) {
            syslog(LOG_ERR, "%s (%d) Bad parameter.", kUnitName, __LINE__);
            return -1;
        }
    }

    const kovalog::LibraryLock lock;
    const kovalog::SigPipeScope sigPipe(ftpSigPipeAction);
    if (!openConnections())
        return -1;
    if (connectOnly != 0)
        return 0;

    const kovalog::EventTexts texts = kovalog::EventTexts::of(ip, user, event, path);
    writeRecord(texts, size, isDir);
    // Read after the write: a SIGPIPE meanwhile has dropped the connection.
    if (kovalog::xfer::sendToSyslogOn(ftpSyslogSocket, texts, size, isDir,
                                      kovalog::ftp::kFtpProtocol) < 0 &&
        ftpSyslogSocket != -1)
        takeBlockedSigPipe();
    return 0;
}

// SyslogSend and SyslogSendByFd: one event to syslog, over a connection of
// its own or over the caller's.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/export.h"
#include "common/fixed_paths.h"
#include "channel/sigpipe_scope.h"
#include "channel/syslog_write_marks.h"
#include "common/unit_names.h"
#include "channel/unix_connection.h"
#include "syslog/syslog_message.h"
#include "syslog/syslog_send.h"

using kovalog::xfer::kUnitName;

namespace {

// Keeps a SIGPIPE raised by this thread's write on a connection that the
// syslog daemon dropped from reaching the host, whose action may be to die.
// Blocking it for this thread only leaves every other thread's and the
// process's SIGPIPE handling as it was.
class SigPipeBlock {
public:
    SigPipeBlock() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
        hostBlocks_ = blocked_ && sigismember(&previous_, SIGPIPE) == 1;
        // Only a host that keeps SIGPIPE blocked can have one pending that
        // is its own; that one must stay (one more SIGPIPE would merge into it).
        hostPending_ = false;
        if (hostBlocks_) {
            sigset_t pending;
            hostPending_ = sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~SigPipeBlock() {
        if (blocked_ && !hostBlocks_)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigPipeBlock(const SigPipeBlock &) = delete;
    SigPipeBlock &operator=(const SigPipeBlock &) = delete;

    // One the host had pending before the call stays the host's: the
    // write's would merge into it.
    bool hostHadOnePending() const noexcept { return hostPending_; }

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool blocked_;
    bool hostBlocks_;
    bool hostPending_;
};

// At most the bytes of an event's frame: the platform writer's header with
// the host name and the tag, the message text (cut at its limit) and the
// structured-data element, which holds the path escaped (each byte at most
// doubled) and the other texts once.
size_t frameBound(const kovalog::EventTexts &texts) noexcept {
    constexpr size_t kHeaderAndFixedParts = 4096;
    return kHeaderAndFixedParts + KOVALOG_MAX_MESSAGE_BYTES + texts.ip.size() + texts.user.size() +
           texts.event.size() + 2 * texts.path.size();
}

}  // namespace

namespace kovalog::xfer {

// Out of line, so that its buffers are not on the stack while an entry
// sends its record; the path to its system calls inlined into it.
KOVALOG_FLATTENED __attribute__((noinline)) int sendToSyslog(
    const EventTexts &texts, uint64_t size, int isDir, int protocol,
    const SigPipeScope *libraryHandler) noexcept {
    SyslogMessage message;
    if (!message.compose(texts, size, isDir, protocol))
        return -1;

    const UnixConnection connection = connectForOneFrame(kSyslogAddress, frameBound(texts));
    if (connection.failedAt == ConnectStep::Socket) {
        syslog(LOG_ERR, "%s (%d) Error on creating socket: %s", kUnitName, __LINE__,
               strerror(connection.error));
        return -1;
    }
    if (connection.failedAt == ConnectStep::Connect) {
        syslog(LOG_ERR, "Error connecting to target server: %s", strerror(connection.error));
        return -1;
    }

    // Either way a SIGPIPE is the write's own only when the write failed
    // with EPIPE, and it is one (signals of a kind merge); any other is the
    // host's. The platform writer keeps its errno.
    int result;
    const SyslogWriteMark mark(libraryHandler != nullptr && libraryHandler->inForce());
    if (mark.marked()) {
        result = message.writeTo(connection.fd);
        if (result < 0 && errno == EPIPE)
            kovalog::takeOwnBlockedSigPipe();  // the handler took it otherwise
    } else {
        SigPipeBlock noSigPipe;
        result = message.writeTo(connection.fd);
        if (result < 0 && errno == EPIPE && !noSigPipe.hostHadOnePending())
            kovalog::takeOwnBlockedSigPipe();
    }
    shutdown(connection.fd, SHUT_RDWR);
    close(connection.fd);
    return result;
}

int sendToSyslogOn(int fd, const EventTexts &texts, uint64_t size, int isDir,
                   int protocol) noexcept {
    SyslogMessage message;
    if (!message.compose(texts, size, isDir, protocol))
        return -1;
    // The caller's connection: its SIGPIPE is the caller's to see.
    return message.writeTo(fd);
}

}  // namespace kovalog::xfer

KOVALOG_EXPORT KOVALOG_FLATTENED int SyslogSend(const char *ip, const char *user, const char *event,
                                                uint64_t size, const char *path, int isDir,
                                                int protocol) {
    return kovalog::xfer::sendToSyslog(kovalog::EventTexts::of(ip, user, event, path), size, isDir,
                                       protocol);
}

KOVALOG_EXPORT KOVALOG_FLATTENED int SyslogSendByFd(int fd, const char *ip, const char *user,
                                                    const char *event, uint64_t size,
                                                    const char *path, int isDir, int protocol) {
    return kovalog::xfer::sendToSyslogOn(fd, kovalog::EventTexts::of(ip, user, event, path), size,
                                         isDir, protocol);
}

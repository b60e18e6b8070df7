#include "syslog_delivery.h"

#include "kovaroot/fixed_paths.h"
#include "kovaroot/rooted_path.h"
#include "syslog_message.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovaroot {

namespace {

// How long a message waits for room in a receiver that is behind; one that
// has stopped reading costs each message this much, and never more.
constexpr timeval kRoomWait = {0, 250 * 1000};

// A descriptor kept for later messages, known by its inode: one that the
// host closed (and perhaps reused for something else) is never touched.
struct Kept {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Held across a delivery, so that no thread closes what another writes on;
// a delivery waits kRoomWait at the most.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Kept keptSocket, keptFile;

__attribute__((constructor)) void keepTheLockAcrossFork() {
    pthread_atfork([] { pthread_mutex_lock(&lock); }, [] { pthread_mutex_unlock(&lock); },
                   [] { pthread_mutex_unlock(&lock); });
}

bool stillOurs(const Kept &kept) {
    struct stat st;
    return kept.fd >= 0 && fstat(kept.fd, &st) == 0 && st.st_dev == kept.device &&
           st.st_ino == kept.inode;
}

void release(Kept &kept) {
    if (stillOurs(kept))
        close(kept.fd);
    kept = Kept{};
}

// False (and fd closed) when it cannot be known.
bool keep(Kept &kept, int fd) {
    release(kept);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    kept = Kept{fd, st.st_dev, st.st_ino};
    return true;
}

// A socket connected to ROOT/dev/log, or -1 when nothing receives there.
int connectDevLog(const char *root) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t pathLength =
        joinRoot(root, kDevLogPath, address.sun_path, sizeof address.sun_path);
    if (pathLength == 0)
        return -1;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A datagram send waits for room in the receiver's queue up to the
    // socket's send time-out, then fails with EAGAIN.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kRoomWait, sizeof kRoomWait) < 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength + 1)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Interrupted (EINTR), a message goes to the file: a retry would wait anew.
bool sendOn(int fd, const char *message, std::size_t length) {
    return send(fd, message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// On the kept socket; when its receiver is gone (a restart), once more on a
// new connection, which is then kept.
bool sendToDevLog(const char *root, const char *message, std::size_t length) {
    if (stillOurs(keptSocket)) {
        if (sendOn(keptSocket.fd, message, length))
            return true;
        if (errno != ECONNREFUSED && errno != ENOTCONN)
            return false;
        release(keptSocket);
    }
    const int fd = connectDevLog(root);
    return fd >= 0 && keep(keptSocket, fd) && sendOn(fd, message, length);
}

int openDiagnosticsFile(const char *root) {
    char path[PATH_MAX];
    if (joinRoot(root, kDiagnosticsFile, path, sizeof path) == 0)
        return -1;
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
}

// One write of a whole line with O_APPEND: lines of threads and processes
// never interleave. The file is opened anew each time (it may have been
// removed); the kept one serves only when the path is out of reach.
void appendToFile(const char *root, const char *message, std::size_t length) {
    char line[kLineSize];
    const std::size_t lineLength = escapedLine(message, length, line);
    const int fd = openDiagnosticsFile(root);
    if (fd >= 0)
        keep(keptFile, fd);
    if (stillOurs(keptFile))
        (void)!write(keptFile.fd, line, lineLength);
}

struct Locked {
    Locked() { pthread_mutex_lock(&lock); }
    ~Locked() { pthread_mutex_unlock(&lock); }
};

}  // namespace

void deliver(const char *root, const char *message, std::size_t length) noexcept {
    const int saved = errno;
    {
        Locked locked;
        if (!sendToDevLog(root, message, length))
            appendToFile(root, message, length);
    }
    errno = saved;
}

void openDelivery(const char *root) noexcept {
    const int saved = errno;
    {
        Locked locked;
        if (!stillOurs(keptSocket)) {
            const int fd = connectDevLog(root);
            if (fd >= 0)
                keep(keptSocket, fd);
        }
        if (!stillOurs(keptSocket) && !stillOurs(keptFile)) {
            const int fd = openDiagnosticsFile(root);
            if (fd >= 0)
                keep(keptFile, fd);
        }
    }
    errno = saved;
}

void closeDelivery() noexcept {
    const int saved = errno;
    {
        Locked locked;
        release(keptSocket);
        release(keptFile);
    }
    errno = saved;
}

}  // namespace kovaroot

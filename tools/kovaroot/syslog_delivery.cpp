#include "syslog_delivery.h"

#include "kovaroot/fixed_paths.h"
#include "rooted_path.h"
#include "syslog_message.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovaroot {

namespace {

// How long a message waits for room in a receiver that is behind; one that
// has stopped reading costs each message this much, and never more.
constexpr timeval kRoomWait = {0, 250 * 1000};

// A socket a message, closed at once: no descriptor is kept that a host
// closing its descriptors (or a fork) could pull from under us.
bool sendToDevLog(const char *root, const char *message, std::size_t length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t pathLength = joinRoot(root, kDevLogPath, address.sun_path,
                                            sizeof address.sun_path);
    if (pathLength == 0) return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A datagram send waits for room in the receiver's queue up to the
    // socket's send time-out, then fails with EAGAIN.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kRoomWait, sizeof kRoomWait) < 0) {
        close(fd);
        return false;
    }
    // Interrupted (EINTR), it goes to the file: a retry would wait anew.
    const ssize_t sent =
        sendto(fd, message, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength + 1));
    close(fd);
    return sent == static_cast<ssize_t>(length);
}

// One write of a whole line with O_APPEND: lines of threads and processes
// never interleave.
void appendToFile(const char *root, const char *message, std::size_t length) {
    char path[PATH_MAX];
    if (joinRoot(root, kDiagnosticsFile, path, sizeof path) == 0) return;
    char line[kLineSize];
    const std::size_t lineLength = escapedLine(message, length, line);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return;
    (void)!write(fd, line, lineLength);
    close(fd);
}

} // namespace

void deliver(const char *root, const char *message, std::size_t length) noexcept {
    const int saved = errno;
    if (!sendToDevLog(root, message, length)) appendToFile(root, message, length);
    errno = saved;
}

} // namespace kovaroot

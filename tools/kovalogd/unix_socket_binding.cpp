#include "unix_socket_binding.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "sender_credentials.h"

namespace kovalogd {

namespace {

// Senders run as other users: anyone may write.
constexpr mode_t kSocketMode = 0666;
constexpr int kListenBacklog = 256;

std::string errorText(int error) { return std::strerror(error); }

sockaddr_un addressOf(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is kept for the NUL: a sun_path of 108 bytes takes a path of 107.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw StartError(path + ": a socket path must have 1 to " +
                         std::to_string(sizeof address.sun_path - 1) + " bytes");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Whether a program still receives on the socket file at address.
bool answers(const sockaddr_un &address, int type) {
    const int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const int rc = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Saved before close(), which may change errno.
    const int error = errno;
    ::close(probe);
    // A socket of the other type (EPROTOTYPE) is someone's too.
    return rc == 0 || error == EPROTOTYPE;
}

void replaceStale(const std::string &path, const sockaddr_un &address, int type) {
    struct stat st;
    // lstat, so that a symbolic link is judged itself and refused, not its target.
    if (lstat(path.c_str(), &st) < 0) {
        if (errno == ENOENT)
            return;
        throw StartError(path + ": " + errorText(errno));
    }
    if (!S_ISSOCK(st.st_mode))
        throw StartError(path + ": exists and is not a socket; not replacing it");
    if (answers(address, type))
        throw StartError(path + ": in use by a running program (another kovalogd?)");
    // ENOENT means the file went meanwhile, which is the result wanted.
    if (unlink(path.c_str()) < 0 && errno != ENOENT)
        throw StartError(path + ": cannot remove the stale socket: " + errorText(errno));
}

}  // namespace

BoundSocket::BoundSocket(const std::string &path, int type) : path_(path) {
    const sockaddr_un address = addressOf(path);
    replaceStale(path, address, type);

    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        throw StartError("socket: " + errorText(errno));
    // Before the bind: the kernel attaches the sender's credentials to a
    // datagram only when the receiver asked for them at the time it was sent.
    if (type == SOCK_DGRAM) {
        try {
            passCredentials(fd_);
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        const int error = errno;
        ::close(fd_);
        throw StartError(path + ": cannot bind: " + errorText(error));
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    chmod(path.c_str(), kSocketMode);
    if (type == SOCK_STREAM && listen(fd_, kListenBacklog) < 0) {
        const int error = errno;
        ::close(fd_);
        unlink(path.c_str());
        throw StartError(path + ": cannot listen: " + errorText(error));
    }
}

void BoundSocket::close() {
    if (fd_ < 0)
        return;
    ::close(fd_);
    // Makes a second call, such as the destructor's after an explicit close(), do nothing.
    fd_ = -1;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        unlink(path_.c_str());
}

}  // namespace kovalogd

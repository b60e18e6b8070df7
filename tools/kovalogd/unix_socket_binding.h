// Binding a Unix socket at a path a previous run may have left behind.
#ifndef KOVALOGD_UNIX_SOCKET_BINDING_H
#define KOVALOGD_UNIX_SOCKET_BINDING_H

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace kovalogd {

class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bound socket that removes its path when it goes, unless another
// program's socket took the path meanwhile.
class BoundSocket {
public:
    // type: SOCK_DGRAM (then with the senders' credentials on every
    // datagram) or SOCK_STREAM (then listening). A socket file nobody
    // answers on is replaced; a live one, or any other file, is refused.
    BoundSocket(const std::string &path, int type);
    ~BoundSocket() { close(); }
    // Closes now: senders are refused from here on.
    void close();
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kovalogd

#endif

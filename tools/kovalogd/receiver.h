// The receiving thread: reads the transfer socket in batches and the syslog
// connections, and hands everything on without touching the database, so
// that senders never wait on a commit. While the hand-off queue has no room
// (the database is behind or failing) it reads nothing, and the senders
// wait in the kernel's queues.
#ifndef KOVALOGD_RECEIVER_H
#define KOVALOGD_RECEIVER_H

#include <sys/socket.h>

#include <vector>

#include "hand_off_queue.h"
#include "syslog_connections.h"

namespace kovalogd {

class Receiver {
public:
    // syslogListenFd may be -1. stopFd becomes readable when it is time to
    // stop (a signalfd).
    Receiver(int transferFd, int syslogListenFd, int stopFd, HandOffQueue &queue);
    ~Receiver();

    // Until stopFd fires; what the sockets hold then is read before it
    // returns, whether the queue has room or not. Close the transfer socket
    // at once after.
    void run();

private:
    // false when the socket had nothing left.
    bool readTransfers(int flags);
    void drainAll();
    void flush();

    int transferFd_;
    int stopFd_;
    HandOffQueue &queue_;
    std::vector<Received> pending_;
    SyslogConnections syslog_;
    std::vector<char> buffers_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<char> controls_;
};

}  // namespace kovalogd

#endif

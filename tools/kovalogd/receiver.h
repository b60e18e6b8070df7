// The receiving thread: reads the transfer socket in batches and the syslog
// connections, and hands everything on without touching the database, so
// that senders never wait on a commit.
#ifndef KOVALOGD_RECEIVER_H
#define KOVALOGD_RECEIVER_H

#include <sys/socket.h>

#include <memory>
#include <vector>

#include "hand_off_queue.h"
#include "syslog_frame_decoder.h"

namespace kovalogd {

class Receiver {
public:
    // syslogListenFd may be -1. stopFd becomes readable when it is time to
    // stop (a signalfd).
    Receiver(int transferFd, int syslogListenFd, int stopFd, HandOffQueue &queue);
    ~Receiver();

    // Until stopFd fires; what the sockets hold then is read before it
    // returns.
    void run();

private:
    struct Connection;

    // false when the socket had nothing left.
    bool readTransfers();
    void acceptConnections();
    // false when the connection is finished.
    bool readConnection(Connection &connection);
    // What a connection holds now, then its end.
    void drainConnection(Connection &connection);
    void drainAll();
    void flush();

    int transferFd_;
    int syslogListenFd_;
    int stopFd_;
    HandOffQueue &queue_;
    std::vector<Received> pending_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<char> buffers_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
};

}  // namespace kovalogd

#endif

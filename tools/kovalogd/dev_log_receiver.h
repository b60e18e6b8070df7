// The --dev-log socket: a datagram socket where programs under kovaroot (or
// any syslog client) write what they would write to the machine's /dev/log.
// A thread of its own reads it, so that the transfer receiver stays as it is.
#ifndef KOVALOGD_DEV_LOG_RECEIVER_H
#define KOVALOGD_DEV_LOG_RECEIVER_H

#include <thread>
#include <vector>

#include "hand_off_queue.h"

namespace kovalogd {

class DevLogReceiver {
public:
    // Starts reading socketFd (bound, non-blocking) at once.
    DevLogReceiver(int socketFd, HandOffQueue &queue);
    // Reads what the socket holds, hands it on, then stops.
    ~DevLogReceiver();
    DevLogReceiver(const DevLogReceiver &) = delete;
    DevLogReceiver &operator=(const DevLogReceiver &) = delete;

private:
    void run();
    // false when the socket had nothing left.
    bool readSome(std::vector<Received> &batch);

    int socketFd_;
    int stopFd_;  // an eventfd, written by the destructor
    HandOffQueue &queue_;
    std::vector<char> buffer_;
    alignas(cmsghdr) char control_[kCredentialsRoom];
    std::thread thread_;
};

}  // namespace kovalogd

#endif

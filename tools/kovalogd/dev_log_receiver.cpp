#include "dev_log_receiver.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "received_time.h"
#include "unix_socket_binding.h"

namespace kovalogd {

namespace {

// The C library sends messages of a few hundred bytes; a larger one shows
// as MSG_TRUNC.
constexpr std::size_t kDatagramRoom = 64 * 1024;
constexpr int kBatchSize = 64;
constexpr int kRoomRecheckMs = 100;

}  // namespace

DevLogReceiver::DevLogReceiver(int socketFd, HandOffQueue &queue)
    : socketFd_(socketFd), stopFd_(eventfd(0, EFD_CLOEXEC)), queue_(queue), buffer_(kDatagramRoom) {
    if (stopFd_ < 0)
        throw StartError(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

DevLogReceiver::~DevLogReceiver() {
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    thread_.join();
    close(stopFd_);
}

bool DevLogReceiver::readSome(std::vector<Received> &batch) {
    for (int i = 0; i < kBatchSize; ++i) {
        iovec vector{buffer_.data(), buffer_.size()};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control_;
        header.msg_controllen = sizeof control_;
        const ssize_t n = recvmsg(socketFd_, &header, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                complain(std::string("reading the dev-log socket: ") + std::strerror(errno));
            return false;
        }
        const auto length = static_cast<std::size_t>(n);
        std::string note;
        if (length > buffer_.size())
            note = "datagram of " + std::to_string(length) + " bytes, kept to " +
                   std::to_string(buffer_.size());
        batch.push_back({Channel::Diagnostic, receivedTime(),
                         std::string(buffer_.data(), std::min(length, buffer_.size())),
                         std::move(note), credentialsOf(header)});
    }
    return true;
}

// While the database is behind or failing, nothing is read, as the other
// sockets are not: senders then wait their while and write to their file.
// The queue's room descriptor is the transfer receiver's to clear, so room
// is looked for again every kRoomRecheckMs instead.
void DevLogReceiver::run() {
    std::vector<Received> batch;
    for (;;) {
        const bool reading = queue_.hasRoom();
        pollfd polled[2] = {{stopFd_, POLLIN, 0}, {socketFd_, POLLIN, 0}};
        if (poll(polled, reading ? 2 : 1, reading ? -1 : kRoomRecheckMs) < 0 && errno != EINTR) {
            complain(std::string("poll on the dev-log socket: ") + std::strerror(errno));
            break;
        }
        // At the stop, what the socket holds is read whatever the room.
        if (polled[0].revents != 0) {
            while (readSome(batch))
                queue_.push(batch);
            queue_.push(batch);
            break;
        }
        if (queue_.hasRoom()) {
            readSome(batch);
            queue_.push(batch);
        }
    }
}

}  // namespace kovalogd

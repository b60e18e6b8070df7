#include "receiver.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "received_time.h"

namespace kovalogd {

namespace {

constexpr unsigned kBatchSize = 64;
// Larger than any record a sender writes, so that a cut shows as MSG_TRUNC.
constexpr std::size_t kDatagramRoom = 64 * 1024;
// Rounds of one socket before the others get their turn.
constexpr int kRoundsPerWakeUp = 16;

[[noreturn]] void failed(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Receiver::Receiver(int transferFd, int syslogListenFd, int stopFd, HandOffQueue &queue)
    : transferFd_(transferFd),
      stopFd_(stopFd),
      queue_(queue),
      syslog_(syslogListenFd, pending_),
      buffers_(kBatchSize * kDatagramRoom),
      messages_(kBatchSize),
      vectors_(kBatchSize),
      controls_(kBatchSize * kCredentialsRoom) {
    for (unsigned i = 0; i < kBatchSize; ++i) {
        vectors_[i] = {buffers_.data() + i * kDatagramRoom, kDatagramRoom};
        messages_[i].msg_hdr = {};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_control = controls_.data() + i * kCredentialsRoom;
    }
}

Receiver::~Receiver() = default;

void Receiver::flush() { queue_.push(pending_); }

bool Receiver::readTransfers(int flags) {
    for (mmsghdr &message : messages_)
        message.msg_hdr.msg_controllen = kCredentialsRoom;
    const int count = recvmmsg(transferFd_, messages_.data(), kBatchSize,
                               MSG_DONTWAIT | MSG_CMSG_CLOEXEC | flags, nullptr);
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return errno == EINTR;
        failed("reading the transfer socket");
    }
    const double at = receivedTime();
    for (int i = 0; i < count; ++i) {
        const msghdr &header = messages_[i].msg_hdr;
        std::string note;
        if (header.msg_flags & MSG_TRUNC)
            note = "datagram longer than " + std::to_string(kDatagramRoom) + " bytes, kept to that";
        pending_.push_back({Channel::Transfer, at,
                            std::string(buffers_.data() + i * kDatagramRoom, messages_[i].msg_len),
                            std::move(note), credentialsOf(header)});
        messages_[i].msg_hdr.msg_flags = 0;
    }
    return count == static_cast<int>(kBatchSize);
}

void Receiver::drainAll() {
    syslog_.drainAll();
    // Copied, not taken: a full queue stays full, so that no sender gets
    // in between the last read and the close that follows (it is refused
    // then, and its call fails instead of counting as sent).
    const int start = 0;
    // With a peek offset each MSG_PEEK continues behind the last one. Without it a peek would
    // return the same datagrams forever, so the fallback really takes them.
    if (setsockopt(transferFd_, SOL_SOCKET, SO_PEEK_OFF, &start, sizeof start) == 0) {
        while (readTransfers(MSG_PEEK)) {
        }
    } else {
        while (readTransfers(0)) {
        }
    }
    flush();
}

void Receiver::run() {
    std::vector<pollfd> polled;
    const auto hasRoom = [this] {
        // Pushed first, so that the bytes just read count towards the limit being asked about.
        flush();
        return queue_.hasRoom();
    };
    for (;;) {
        polled.clear();
        polled.push_back({stopFd_, POLLIN, 0});
        polled.push_back({queue_.roomFd(), POLLIN, 0});
        // Decided once per turn, because it fixes the layout of polled: transfers at index 2 and
        // syslog from 3 exist only when reading.
        const bool reading = queue_.hasRoom();
        int timeout = -1;
        if (reading) {
            polled.push_back({transferFd_, POLLIN, 0});
            syslog_.addPolled(polled);
            timeout = syslog_.pollTimeout();
        }
        if (poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            failed("poll");
        }
        if (polled[0].revents)
            break;
        if (polled[1].revents)
            queue_.clearRoomFd();
        if (!reading)
            continue;
        if (polled[2].revents) {
            // At most 16 rounds of 64, or 1024 datagrams, before syslog gets its turn; poll
            // reports the rest again.
            for (int round = 0; round < kRoundsPerWakeUp && readTransfers(0); ++round) {
            }
        }
        syslog_.serve(polled, 3, hasRoom);
        flush();
    }
    drainAll();
}

}  // namespace kovalogd

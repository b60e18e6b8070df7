/*
 * Collects syslog frames in polling rounds: each round accepts the queued connections, drains
 * every client, cuts complete frames out of its pending bytes, and sleeps in poll only if
 * something is still lacking. Connections and partial frames stay in clients_ between calls, so
 * one connection can serve many calls. Broken framing or a failed read aborts the process.
 */
#include "syslog_receiver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "harness/syslog_frame.h"

namespace fuzz {

namespace {

// Long enough for any scheduler, short enough that a lost frame ends the run
// soon: the wait happens only when a frame is missing or incomplete.
constexpr int kWaitRounds = 50;
constexpr int kRoundMilliseconds = 20;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_entries: syslog side: %s\n", what);
    std::abort();
}

}  // namespace

void SyslogReceiver::acceptAll() {
    for (;;) {
        // SOCK_NONBLOCK covers only the accepted socket; listenFd_ must be non-blocking itself, or
        // this loop would hang once the queue is empty.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        clients_.push_back({fd, {}});
    }
}

void SyslogReceiver::readAll(std::vector<std::string> &frames) {
    static char buffer[64 * 1024];
    for (size_t i = 0; i < clients_.size();) {
        Client &c = clients_[i];
        ssize_t n;
        while ((n = ::read(c.fd, buffer, sizeof buffer)) > 0)
            c.pending.append(buffer, static_cast<size_t>(n));
        while (!c.pending.empty()) {
            std::string frame;
            const harness::FrameStatus status = harness::takeSyslogFrame(c.pending, frame);
            if (status == harness::FrameStatus::Bad)
                fail("bad frame length");
            if (status == harness::FrameStatus::Incomplete)
                break;
            frames.push_back(std::move(frame));
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            fail("read failed");
        if (n == 0) {
            if (!c.pending.empty())
                fail("connection closed inside a frame");
            ::close(c.fd);
            // The next client slides into slot i, so i stays put; c is invalid from here on.
            clients_.erase(clients_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void SyslogReceiver::waitForMore() {
    // The listener is polled too, as a missing frame may come over a new connection.
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (const Client &c : clients_)
        fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), kRoundMilliseconds);
}

std::vector<std::string> SyslogReceiver::frames(size_t expected) {
    std::vector<std::string> frames;
    for (int round = 0;; ++round) {
        acceptAll();
        readAll(frames);
        bool inside = false;
        for (const Client &c : clients_)
            inside = inside || !c.pending.empty();
        if (frames.size() >= expected && !inside)
            return frames;
        // Rounds 0 to 49 each wait at most 20 ms, so giving up takes about one second.
        if (round == kWaitRounds) {
            if (inside)
                fail("a frame left incomplete");
            return frames;  // the caller counts them
        }
        waitForMore();
    }
}

}  // namespace fuzz

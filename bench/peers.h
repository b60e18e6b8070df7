// The peers the library talks to, each draining in threads of its own so
// that no sender ever waits on a full queue (a datagram queue holds only
// net.unix.max_dgram_qlen = 10 datagrams here): one thread for one sender,
// more where many senders run at once. Both sleep in epoll_wait
// when idle, as a real daemon does, so a paced sender has to wake them;
// while spinning they poll instead, so that a steady sender never pays for
// a wake-up (whether it does would depend on how fast the sender is, and
// would weigh on the faster of two senders less).
#ifndef KOVALOG_BENCH_PEERS_H
#define KOVALOG_BENCH_PEERS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Whether the peers poll without sleeping (steady runs) or sleep until a
// sender wakes them (paced runs, and the default).
void setPeersSpinning(bool spinning);

// The log daemon: a bound datagram socket read with recvmmsg in batches.
class DatagramPeer {
public:
    explicit DatagramPeer(std::string path, int threads = 1);
    ~DatagramPeer();
    DatagramPeer(const DatagramPeer &) = delete;
    DatagramPeer &operator=(const DatagramPeer &) = delete;

    std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    void drain();

    std::string path_;
    int fd_;
    int stop_;
    std::atomic<std::uint64_t> received_{0};
    std::vector<std::thread> threads_;
};

// The syslog daemon: a listening stream socket whose every connection is
// accepted and read as soon as it is readable, and closed at its end. Each
// thread accepts a few connections at a time and serves its own.
class StreamPeer {
public:
    explicit StreamPeer(std::string path, int threads = 1);
    ~StreamPeer();
    StreamPeer(const StreamPeer &) = delete;
    StreamPeer &operator=(const StreamPeer &) = delete;

    std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

private:
    void serve();
    bool readClient(int fd, std::vector<char> &buffer, int ep);

    std::string path_;
    int fd_;
    int stop_;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> accepted_{0};
    std::vector<std::thread> threads_;
};

}  // namespace bench

#endif

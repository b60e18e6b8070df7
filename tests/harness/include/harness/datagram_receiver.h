// A real log daemon's end: a datagram socket bound at a path, returning each
// datagram's exact bytes.
#ifndef HARNESS_DATAGRAM_RECEIVER_H
#define HARNESS_DATAGRAM_RECEIVER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

class DatagramReceiver {
public:
    // Binds at path (an existing socket file there is replaced). With
    // drain = true a thread reads continuously, so that a test may make
    // more than net.unix.max_dgram_qlen (10) records without reading.
    explicit DatagramReceiver(std::string path, bool drain = false);
    ~DatagramReceiver();
    DatagramReceiver(const DatagramReceiver &) = delete;
    DatagramReceiver &operator=(const DatagramReceiver &) = delete;

    // One datagram, or nullopt when none came within timeout. One sent
    // before the call is found however late the drain thread runs.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s);
    // Every datagram until none came for quietTime.
    std::vector<std::string> receiveAll(std::chrono::milliseconds quietTime = 200ms);

    // A daemon going away: the socket is closed and its file removed.
    void close();
    // A daemon restart: close(), then bind anew at the same path. The
    // library's old connection now fails with ECONNREFUSED.
    void rebind();
    void startDrain();
    void stopDrain();

    // Fills the receiver's queue from a socket of the test's own, so that the
    // library's next write waits; the socket (the caller closes it), or -1.
    int fillQueue() const;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    bool isBound() const { return fd_ >= 0; }

private:
    void bindSocket();
    void drainLoop();
    void catchUp(std::unique_lock<std::mutex> &lock);

    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool draining_ = false;
    pid_t owner_ = -1;  // the process the drain thread runs in
    unsigned settleRequest_ = 0, settleDone_ = 0;
};

}  // namespace harness

#endif

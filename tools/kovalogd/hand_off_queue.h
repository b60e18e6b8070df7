// The one place the two threads meet: the receiver appends whole batches,
// the writer takes all there is at once, so that neither waits on the other
// for longer than a swap. The queue also says when the receiver should stop
// reading: while what waits for the database passes kMaxWaitingForStore, or
// while the database fails.
#ifndef KOVALOGD_HAND_OFF_QUEUE_H
#define KOVALOGD_HAND_OFF_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "memory_limits.h"
#include "received.h"

namespace kovalogd {

class HandOffQueue {
public:
    HandOffQueue();
    ~HandOffQueue();
    HandOffQueue(const HandOffQueue &) = delete;
    HandOffQueue &operator=(const HandOffQueue &) = delete;

    // The receiver's side.
    void push(std::vector<Received> &batch);
    bool hasRoom() const {
        return !failing_.load(std::memory_order_acquire) &&
               waiting_.load(std::memory_order_acquire) < kMaxWaitingForStore;
    }
    // Readable when hasRoom() may have turned true; clearRoomFd() after.
    int roomFd() const { return roomFd_; }
    void clearRoomFd() const;
    void close();

    // The writer's side. take: everything queued (appended to out),
    // waiting for some; false once closed and empty.
    bool take(std::vector<Received> &out);
    // Appends whatever is queued, without waiting.
    void takeMore(std::vector<Received> &out);
    // Waits for pause or until closed; true when closed.
    bool waitClosed(std::chrono::milliseconds pause);
    // These many bytes taken are stored or given up: room again.
    void release(std::size_t bytes);
    void setFailing(bool failing);

    static std::size_t sizeOf(const std::vector<Received> &items);

private:
    void signalRoom() const;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> items_;
    bool closed_ = false;
    // Pushed and not yet released: queued and in the writer's hands.
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> failing_{false};
    int roomFd_;
};

}  // namespace kovalogd

#endif

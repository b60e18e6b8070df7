// The one place the two threads meet: the receiver appends whole batches,
// the writer takes all there is at once, so that neither waits on the other
// for longer than a swap.
#ifndef KOVALOGD_HAND_OFF_QUEUE_H
#define KOVALOGD_HAND_OFF_QUEUE_H

#include <condition_variable>
#include <mutex>
#include <vector>

#include "received.h"

namespace kovalogd {

class HandOffQueue {
public:
    void push(std::vector<Received> &batch) {
        if (batch.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty())
                items_.swap(batch);
            else
                for (auto &item : batch) items_.push_back(std::move(item));
        }
        batch.clear();
        ready_.notify_one();
    }

    // Everything queued, waiting for some; false once closed and empty.
    bool take(std::vector<Received> &out) {
        out.clear();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty() || closed_; });
        out.swap(items_);
        return !out.empty();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Received> items_;
    bool closed_ = false;
};

}  // namespace kovalogd

#endif

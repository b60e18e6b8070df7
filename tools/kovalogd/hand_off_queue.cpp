/*
 * Moves batches from the threads that push to the one that takes, under a single mutex, and keeps
 * two atomics beside it: the bytes in flight and whether the store fails. Bytes count from push()
 * until release(), not until take(), so a writer that took items must release them or the queue
 * stays full. When either obstacle clears, roomFd_ turns readable and wakes a poll.
 */
#include "hand_off_queue.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kovalogd {

namespace {

// Moves every item of from to the end of to and leaves from empty; into an
// empty vector by a swap, which copies nothing.
void moveAll(std::vector<Received> &from, std::vector<Received> &to) {
    if (to.empty())
        to.swap(from);
    else
        for (auto &item : from)
            to.push_back(std::move(item));
    from.clear();
}

}  // namespace

HandOffQueue::HandOffQueue() : roomFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (roomFd_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

HandOffQueue::~HandOffQueue() { ::close(roomFd_); }

std::size_t HandOffQueue::sizeOf(const std::vector<Received> &items) {
    std::size_t bytes = 0;
    for (const Received &item : items)
        bytes += item.bytes.size() + item.note.size();
    return bytes;
}

void HandOffQueue::push(std::vector<Received> &batch) {
    if (batch.empty())
        return;
    // Counted before the items can be taken: otherwise a quick release() could subtract first and
    // wrap the unsigned count, which would read as a full queue.
    waiting_.fetch_add(sizeOf(batch), std::memory_order_acq_rel);
    {
        std::lock_guard lock(mutex_);
        moveAll(batch, items_);
    }
    changed_.notify_one();
}

void HandOffQueue::signalRoom() const {
    const uint64_t one = 1;
    (void)!write(roomFd_, &one, sizeof one);
}

void HandOffQueue::clearRoomFd() const {
    uint64_t count;
    (void)!read(roomFd_, &count, sizeof count);
}

void HandOffQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_one();
}

bool HandOffQueue::take(std::vector<Received> &out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty())
        return false;
    moveAll(items_, out);
    return true;
}

void HandOffQueue::takeMore(std::vector<Received> &out) {
    std::lock_guard lock(mutex_);
    moveAll(items_, out);
}

bool HandOffQueue::waitClosed(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    // A push wakes this wait too; the predicate sends it back to sleep for the rest of the pause.
    return changed_.wait_for(lock, pause, [this] { return closed_; });
}

void HandOffQueue::release(std::size_t bytes) {
    const std::size_t before = waiting_.fetch_sub(bytes, std::memory_order_acq_rel);
    // Signals only when crossing the 2 MiB limit: from 2,500,000 bytes a release of 600,000 leaves
    // 1,900,000 and signals, a further one from there does not.
    if (before >= kMaxWaitingForStore && before - bytes < kMaxWaitingForStore)
        signalRoom();
}

void HandOffQueue::setFailing(bool failing) {
    if (failing_.exchange(failing, std::memory_order_acq_rel) && !failing)
        signalRoom();
}

}  // namespace kovalogd

#ifndef KOVALOG_CHANNEL_FRAME_LOCK_H
#define KOVALOG_CHANNEL_FRAME_LOCK_H

#include <time.h>

namespace kovalog {

// Held across one frame's write on the FTP entry's stream connection, so
// that no frame ever interleaves with another. The stream is inherited by
// every process forked after it was opened (FTP sessions forked by one
// server), and a frame longer than what the kernel queues whole in one
// piece (about 32 KB, less with a small send buffer) is split: a lock of
// each process's own would not keep two processes' pieces apart. So the
// lock lives in a page shared with every process forked after the lock was
// first used (made before the stream is first opened), and it is robust: a
// process that dies holding it does not stop the others. It is never made
// anew in a child, which shares it with its parent; only where no shared
// page could be mapped is it a lock of the process's own, made anew in a
// child (which then may not share a stream whose frames are long).
class FrameLock {
public:
    // Waits for the lock for timeout at most, from when it found it held
    // (longer only by a step back of the wall clock meanwhile).
    explicit FrameLock(const timespec &timeout) noexcept;
    ~FrameLock();
    FrameLock(const FrameLock &) = delete;
    FrameLock &operator=(const FrameLock &) = delete;

    bool held() const noexcept { return held_; }
    // Had to wait for another writer; then what is left of the timeout
    // (at least a millisecond: no write may go without a bound).
    bool waited() const noexcept { return waited_; }
    timespec remaining() const noexcept;
    // Its last holder died holding it, possibly in the middle of a frame.
    bool ownerDied() const noexcept { return ownerDied_; }

private:
    timespec deadline_{};
    bool held_ = false;
    bool waited_ = false;
    bool ownerDied_ = false;
};

// Made before the stream connection is first opened, so that every process
// forked after the stream exists shares it.
void prepareFrameLock() noexcept;

// For the fork handlers: a lock of the process's own (no shared page)
// that another thread held at the fork is made anew in the child.
void resetFrameLockInChild() noexcept;

}  // namespace kovalog

#endif

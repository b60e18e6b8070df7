#ifndef KOVALOG_CHANNEL_FRAME_LOCK_H
#define KOVALOG_CHANNEL_FRAME_LOCK_H

#include <stddef.h>
#include <time.h>

namespace kovalog {

// The locks that keep the frames on the FTP entry's stream connection from
// interleaving. The stream is inherited by every process forked after it
// was opened (FTP sessions forked by one server): a lock of each process's
// own would not keep two processes' frames apart. So the locks live in a
// page shared with every process forked after they were first used (made
// before the stream is first opened), and they are robust: a process that
// dies holding one does not stop the others. They are never made anew in a
// child, which shares them with its parent.
//
// A Unix stream write whose bytes fit in one of the kernel's buffers is
// queued whole or not at all (a time-out or a signal before it is queued
// leaves nothing sent): such frames cannot interleave with each other. So a
// frame that leaves in one piece takes one of kFrameStripes locks (its
// thread's, or a free one near it) and is written beside other such frames.
// A longer frame is split into pieces, between which another frame could
// land: it takes every stripe, in order, and is written alone.
//
// Only where no shared page could be mapped is there one lock of the
// process's own, taken by every frame, made anew in a child (which then may
// not share a stream whose frames are long).
//
// 32 stripes: few threads of a process ever meet on one, and a long
// frame's writer holds them all with room to spare under the thread
// sanitizer's 64 locks held at once.
inline constexpr int kFrameStripes = 32;

class FrameLock {
public:
    // Takes one stripe for a frame that leaves in one piece (onePiece),
    // every stripe otherwise. Waits for timeout at most, from when it first
    // found a stripe held (longer only by a step back of the wall clock
    // meanwhile).
    FrameLock(bool onePiece, const timespec &timeout) noexcept;
    ~FrameLock();
    FrameLock(const FrameLock &) = delete;
    FrameLock &operator=(const FrameLock &) = delete;

    bool held() const noexcept { return held_ != 0; }
    // Every stripe held: no other frame is on the stream meanwhile, so the
    // stream's send time-out may be changed for this frame.
    bool alone() const noexcept { return alone_; }
    // The stripe held, one that no other thread of the process holds
    // meanwhile (the first when alone).
    int stripe() const noexcept { return stripe_; }
    // Had to wait for another writer; then what is left of the timeout
    // (at least a millisecond: no write may go without a bound).
    bool waited() const noexcept { return waited_; }
    timespec remaining() const noexcept;
    // The writer of a long frame died in the middle of it (a living one
    // holds every stripe): the stream may end in a partial frame, which no
    // frame may follow. Seen by one frame, holding every stripe, until the
    // lock is released. A holder of a frame in one piece that died left its
    // frame whole or unsent, and costs nothing but the wait.
    bool partialFrameLeft() const noexcept { return partialFrameLeft_; }

private:
    int lock(int stripe) noexcept;
    void takeOne() noexcept;
    void takeAll(bool longFrame) noexcept;
    void release() noexcept;

    timespec timeout_;
    timespec deadline_{};
    timespec wallDeadline_{};
    int held_ = 0;  // stripes held: from stripe_ up
    int stripe_ = 0;
    bool alone_ = false;
    bool waited_ = false;
    bool partialFrameLeft_ = false;
};

// Whether a frame of at most bytes leaves in one piece on the stream
// connections noted so far.
bool leavesInOnePiece(size_t bytes) noexcept;

// A new stream connection's send buffer, which bounds what the kernel
// queues in one piece. Noted before the connection is used; only ever
// lowers the bound (a stream opened before may still be in use, here or
// in a forked session).
void noteStreamSendBuffer(int fd) noexcept;

// Made before the stream connection is first opened, so that every process
// forked after the stream exists shares the locks.
void prepareFrameLock() noexcept;

// For the fork handlers: the child's pid, by which its threads choose their
// stripes, and a lock of the process's own (no shared page) that another
// thread held at the fork made anew.
void resetFrameLockInChild() noexcept;

}  // namespace kovalog

#endif

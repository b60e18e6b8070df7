#ifndef KOVALOG_CHANNEL_SIGPIPE_SCOPE_H
#define KOVALOG_CHANNEL_SIGPIPE_SCOPE_H

#include <signal.h>

namespace kovalog {

// The library's SIGPIPE action (handler, no flags, an empty mask) for the
// life of the scope, shared by every call inside at once: the first one in
// saves the host's action and installs its own, the last one out puts the
// host's back (a count under a short lock, so that no call restores while
// another is inside). A call that comes in while another's action is
// installed keeps that one. When the first installation fails, nothing is
// restored at the end.
// Built only as part of an EntryScope (entry_scope.h), which registers the
// fork handlers before the swap's lock can be taken.
class SigPipeScope {
public:
    ~SigPipeScope();
    SigPipeScope(const SigPipeScope &) = delete;
    SigPipeScope &operator=(const SigPipeScope &) = delete;

    // Whether a library action is installed for the scope's life (false
    // when the first installation failed and the host's action stays).
    bool inForce() const noexcept { return inForce_; }

protected:
    explicit SigPipeScope(void (*handler)(int)) noexcept;

private:
    bool inForce_;
};

// Around the one write of the library that can raise SIGPIPE (a frame on
// the FTP entry's stream connection, under a frame lock's stripe, which no
// other thread of the process holds meanwhile): whichever of the library's
// handlers is installed notes a SIGPIPE that reaches the writing thread
// meanwhile, to be told apart (by the write's error) once the write is
// back. end gives whether one came.
void beginStreamWrite(int stripe) noexcept;
bool endStreamWrite(int stripe) noexcept;
// The handlers' part: true (and noted) when this thread is in that write.
bool notedInStreamWrite() noexcept;

// After a library write that failed with EPIPE in a thread that keeps
// SIGPIPE blocked: the SIGPIPE it raised is pending for this thread alone,
// and is taken (one of the host's that was pending for this thread already
// is the same signal to the kernel and goes with it). Does nothing in a
// thread that lets SIGPIPE through: a handler took it then. Keeps errno.
void takeOwnBlockedSigPipe() noexcept;

// From the library's handlers, for a SIGPIPE that the library's own writes
// did not raise: runs the action the first call in saved (the host's), as
// the kernel would have, and gives true; false when no call is inside (the
// handler was called directly, or ran just after the host's action came
// back) or when the host's action is self, having done nothing. A host handler gets the host's mask
// added for its run; one installed with SA_SIGINFO gets a siginfo_t with si_signo alone set (the
// library's handler never saw the original); the default action ends the process by SIGPIPE.
// Async-signal-safe.
bool runHostSigPipeAction(int signalNumber, void (*self)(int)) noexcept;

// For the fork handlers: the swap's lock is held across fork, and a child
// (which has only the forking thread) gets the host's action back when calls
// of other threads were inside.
void lockSigPipeSwapForFork() noexcept;
void unlockSigPipeSwapInParent() noexcept;
void resetSigPipeSwapInChild() noexcept;

}  // namespace kovalog

#endif

#ifndef KOVALOG_COMMON_SIGPIPE_SCOPE_H
#define KOVALOG_COMMON_SIGPIPE_SCOPE_H

#include <signal.h>

namespace kovalog {

// The library's SIGPIPE action (handler, no flags, an empty mask) for the
// life of the scope, shared by every call inside at once: the first one in
// saves the host's action and installs its own, the last one out puts the
// host's back (a count under a short lock, so that no call restores while
// another is inside). A call that comes in while another's action is
// installed keeps that one. When the first installation fails, nothing is
// restored at the end.
class SigPipeScope {
public:
    explicit SigPipeScope(void (*handler)(int)) noexcept;
    ~SigPipeScope();
    SigPipeScope(const SigPipeScope &) = delete;
    SigPipeScope &operator=(const SigPipeScope &) = delete;

    // Whether a library action is installed for the scope's life (false
    // when the first installation failed and the host's action stays).
    bool inForce() const noexcept { return inForce_; }

private:
    bool inForce_;
};

// For the fork handlers: the swap's lock is held across fork, and a child
// (which has only the forking thread) gets the host's action back when calls
// of other threads were inside.
void lockSigPipeSwapForFork() noexcept;
void unlockSigPipeSwapInParent() noexcept;
void resetSigPipeSwapInChild() noexcept;

}  // namespace kovalog

#endif

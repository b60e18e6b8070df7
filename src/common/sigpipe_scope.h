#ifndef KOVALOG_COMMON_SIGPIPE_SCOPE_H
#define KOVALOG_COMMON_SIGPIPE_SCOPE_H

#include <signal.h>

namespace kovalog {

// The action that runs handler, with no flags and an empty mask (the C
// library's empty set is all zeros), made at compile time: building it per
// event costs more than the rest of the scope's own work.
constexpr struct sigaction handlerAction(void (*handler)(int)) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    return action;
}

// The library's SIGPIPE action for the life of the scope, shared by every
// call inside at once: the first one in saves the host's action and
// installs its own, the last one out puts the host's back (a count under a
// short lock, so that no call restores while another is inside). A call
// that comes in while another's action is installed keeps that one. When
// the first installation fails, nothing is restored at the end.
class SigPipeScope {
public:
    explicit SigPipeScope(const struct sigaction &action) noexcept;
    ~SigPipeScope();
    SigPipeScope(const SigPipeScope &) = delete;
    SigPipeScope &operator=(const SigPipeScope &) = delete;
};

// For the fork handlers: the swap's lock is held across fork, and a child
// (which has only the forking thread) gets the host's action back when calls
// of other threads were inside.
void lockSigPipeSwapForFork() noexcept;
void unlockSigPipeSwapInParent() noexcept;
void resetSigPipeSwapInChild() noexcept;

}  // namespace kovalog

#endif

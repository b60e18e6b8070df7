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

// Installs a SIGPIPE action for the life of the scope and puts the host's
// previous action back at its end, when it could be installed.
class SigPipeScope {
public:
    explicit SigPipeScope(const struct sigaction &action) noexcept
        : installed_(sigaction(SIGPIPE, &action, &previous_) == 0) {}
    ~SigPipeScope() {
        if (installed_)
            sigaction(SIGPIPE, &previous_, nullptr);
    }
    SigPipeScope(const SigPipeScope &) = delete;
    SigPipeScope &operator=(const SigPipeScope &) = delete;

private:
    struct sigaction previous_;  // filled by sigaction before it is read
    bool installed_;
};

}  // namespace kovalog

#endif

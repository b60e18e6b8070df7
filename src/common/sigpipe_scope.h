#ifndef KOVALOG_COMMON_SIGPIPE_SCOPE_H
#define KOVALOG_COMMON_SIGPIPE_SCOPE_H

#include <signal.h>

namespace kovalog {

// Installs a SIGPIPE handler for the life of the scope and puts the host's
// previous action back at its end, when the handler could be installed.
class SigPipeScope {
public:
    explicit SigPipeScope(void (*handler)(int)) noexcept {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = sigaction(SIGPIPE, &action, &previous_) == 0;
    }
    ~SigPipeScope() {
        if (installed_)
            sigaction(SIGPIPE, &previous_, nullptr);
    }
    SigPipeScope(const SigPipeScope &) = delete;
    SigPipeScope &operator=(const SigPipeScope &) = delete;

private:
    struct sigaction previous_ {};
    bool installed_;
};

}  // namespace kovalog

#endif

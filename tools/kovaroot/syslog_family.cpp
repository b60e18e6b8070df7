// The C library's syslog() family, kept inside the root: its own syslog()
// reaches /dev/log through an internal connect that the address redirector
// never sees, so the family itself is taken over while KOVALOG_ROOT is set.
// openlog's ident, options and facility and setlogmask's mask keep their
// meaning; see syslog_delivery.h for where the messages go.
//
// Thread-safe (the openlog state under one lock, held only while the
// message's header is made; the delivery under another); not
// async-signal-safe, as syslog() is not.
#include "kovaroot/fixed_paths.h"
#include "next_definition.h"
#include "syslog_delivery.h"
#include "syslog_message.h"
#include "syslog_switch.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <pthread.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#define KOVAROOT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool leftToTheMachine = false;

__attribute__((constructor)) void readSyslogSwitch() {
    const char *value = std::getenv(kovaroot::kSyslogVariable);
    leftToTheMachine = value != nullptr && std::strcmp(value, kovaroot::kSyslogOff) == 0;
}

// What openlog() set, as the C library keeps it: the ident pointer itself
// (the caller keeps the string alive), null after closelog().
struct LogState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    const char *ident = nullptr;
    int options = 0;
    int facility = LOG_USER;
};
LogState state;

using VsyslogFn = void (*)(int, const char *, va_list);
using VsyslogChkFn = void (*)(int, int, const char *, va_list);
using OpenlogFn = void (*)(const char *, int, int);
using CloselogFn = void (*)();
VsyslogFn next_vsyslog;
VsyslogChkFn next___vsyslog_chk;
OpenlogFn next_openlog;
CloselogFn next_closelog;

// The root while this process's syslog is ours, else null.
const char *capturingRoot() { return leftToTheMachine ? nullptr : kovaroot::root(); }

// LOG_PERROR: the message from its tag on, as the C library writes it.
void copyToStderr(const kovaroot::SyslogMessage &message) {
    const char *text = message.bytes + message.tagOffset;
    const std::size_t length = message.length - message.tagOffset;
    const bool ended = length > 0 && text[length - 1] == '\n';
    char newline[] = "\n";
    iovec parts[2] = {{const_cast<char *>(text), length}, {newline, ended ? 0u : 1u}};
    (void)!writev(STDERR_FILENO, parts, 2);
}

void logUnderRoot(const char *root, int priority, const char *format, va_list ap);

// The C library's note, at its own priority for it (which reads as auth.err).
void noteBadPriority(const char *root, int priority, ...) {
    constexpr int kInternalPriority = LOG_ERR | LOG_CONS | LOG_PERROR | LOG_PID;
    va_list ap;
    va_start(ap, priority);
    logUnderRoot(root, kInternalPriority, "syslog: unknown facility/priority: %x", ap);
    va_end(ap);
}

void logUnderRoot(const char *root, int priority, const char *format, va_list ap) {
    const int saved = errno;
    if ((priority & ~(LOG_PRIMASK | LOG_FACMASK)) != 0) {
        noteBadPriority(root, priority, priority);
        priority &= LOG_PRIMASK | LOG_FACMASK;
    }
    // setlogmask(0) reads the C library's mask without changing it.
    if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) == 0) {
        errno = saved;
        return;
    }
    kovaroot::SyslogMessage message;
    int options;
    pthread_mutex_lock(&state.lock);
    if ((priority & LOG_FACMASK) == 0)
        priority |= state.facility;
    options = state.options;
    const char *tag = state.ident != nullptr ? state.ident : program_invocation_short_name;
    const bool started = kovaroot::startMessage(message, priority, tag != nullptr ? tag : "",
                                                (options & LOG_PID) != 0 ? getpid() : 0);
    pthread_mutex_unlock(&state.lock);
    if (!started) {
        errno = saved;
        return;
    }
    errno = saved;
    kovaroot::appendText(message, format != nullptr ? format : "(null)", ap);
    if ((options & LOG_PERROR) != 0)
        copyToStderr(message);
    kovaroot::deliver(root, message.bytes, message.length);
    errno = saved;
}

}  // namespace

namespace kovaroot {
bool syslogLeftToTheMachine() noexcept { return leftToTheMachine; }
}  // namespace kovaroot

KOVAROOT_EXPORT void vsyslog(int priority, const char *format, va_list ap) {
    if (const char *root = capturingRoot())
        logUnderRoot(root, priority, format, ap);
    else
        NEXT(vsyslog)(priority, format, ap);
}

KOVAROOT_EXPORT void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

// The _FORTIFY_SOURCE forms: the flag only asks for checked formatting.
KOVAROOT_EXPORT void __vsyslog_chk(int priority, int flag, const char *format, va_list ap) {
    if (const char *root = capturingRoot())
        logUnderRoot(root, priority, format, ap);
    else
        NEXT(__vsyslog_chk)(priority, flag, format, ap);
}

KOVAROOT_EXPORT void __syslog_chk(int priority, int flag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    __vsyslog_chk(priority, flag, format, ap);
    va_end(ap);
}

// Kept here in any case, so that a root set later finds the host's settings;
// passed on only while the C library sends, since LOG_NDELAY would connect
// to the machine's /dev/log.
// As the C library's: a null ident keeps the one set before, and a facility
// of 0 is LOG_KERN, not "unchanged".
KOVAROOT_EXPORT void openlog(const char *ident, int options, int facility) {
    pthread_mutex_lock(&state.lock);
    if (ident != nullptr)
        state.ident = ident;
    state.options = options;
    if ((facility & ~LOG_FACMASK) == 0)
        state.facility = facility;
    pthread_mutex_unlock(&state.lock);
    const char *root = capturingRoot();
    if (root == nullptr)
        NEXT(openlog)(ident, options, facility);
    else if ((options & LOG_NDELAY) != 0)
        kovaroot::openDelivery(root);
}

// As the C library's: the ident and the connection go, the options and the
// facility stay.
KOVAROOT_EXPORT void closelog(void) {
    pthread_mutex_lock(&state.lock);
    state.ident = nullptr;
    pthread_mutex_unlock(&state.lock);
    kovaroot::closeDelivery();
    NEXT(closelog)();
}

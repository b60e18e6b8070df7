/*
 * Defines the syslog entry points itself, so that calls bound to these symbols land in capture()
 * instead of the C library. capture() formats the message, appends a record to one process-wide
 * store, and passes the call on to the host's vsyslog when an environment variable asks for it.
 * The query functions read the same store under its mutex, so they may run while other threads
 * log.
 */
#include "harness/syslog_capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <syslog.h>

namespace harness {
namespace {

struct Store {
    std::mutex mutex;
    std::vector<SyslogRecord> records;
};

Store &store() {
    // Built on first use, so a message logged during static initialisation already finds the
    // store.
    static Store s;
    return s;
}

bool forwardToHost() {
    const char *v = getenv("KOVALOG_HARNESS_SYSLOG");
    // Unset, empty or starting with '0' means off; "1" and "yes" mean on.
    return v != nullptr && v[0] != '\0' && v[0] != '0';
}

using VsyslogFn = void (*)(int, const char *, va_list);

// errno is the caller's on entry: %m must expand to it, so it is restored
// before every formatting pass and on the way out.
void capture(int priority, const char *format, va_list ap, Caller who) {
    int saved = errno;
    char small[1024];
    std::string text;
    va_list copy;
    // A va_list can be walked once, so each formatting pass uses a copy and ap stays fresh for the
    // forwarding call.
    va_copy(copy, ap);
    errno = saved;
    int n = vsnprintf(small, sizeof small, format ? format : "(null)", copy);
    va_end(copy);
    // n leaves out the NUL: 1023 characters still fit, 1024 need the second pass.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        va_copy(copy, ap);
        errno = saved;
        vsnprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        text.resize(static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(store().mutex);
        store().records.push_back({priority, LOG_PRI(priority), std::move(text), who});
    }
    if (forwardToHost()) {
        // RTLD_NEXT searches past the object holding this code; finding the vsyslog defined below
        // would recurse.
        static auto real = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
        if (real != nullptr) {
            errno = saved;
            real(priority, format, ap);
        }
    }
    errno = saved;
}

}  // namespace

std::vector<SyslogRecord> syslogRecords() {
    std::lock_guard lock(store().mutex);
    return store().records;
}

void clearSyslog() {
    std::lock_guard lock(store().mutex);
    store().records.clear();
}

// A negative level matches records of any level.
int countMessages(int level, std::string_view substring) {
    std::lock_guard lock(store().mutex);
    int n = 0;
    for (const auto &r : store().records)
        if ((level < 0 || r.level == level) && r.text.find(substring) != std::string::npos)
            ++n;
    return n;
}

bool hasMessage(int level, std::string_view substring) {
    return countMessages(level, substring) > 0;
}

std::string syslogDump() {
    std::lock_guard lock(store().mutex);
    std::string out;
    for (const auto &r : store().records) {
        out += '<' + std::to_string(r.level) + "> " + r.text + " [" + callerName(r.caller) + "]\n";
    }
    return out.empty() ? "(no syslog records)\n" : out;
}

}  // namespace harness

#define HARNESS_INTERPOSE extern "C" __attribute__((visibility("default"), noinline))
// A macro, because the return address has to be read in the entry point's own frame.
#define WHO harness::callerOf(__builtin_return_address(0))

HARNESS_INTERPOSE void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    harness::capture(priority, format, ap, WHO);
    va_end(ap);
}

HARNESS_INTERPOSE void vsyslog(int priority, const char *format, va_list ap) {
    harness::capture(priority, format, ap, WHO);
}

// glibc's fortified headers call this name, with an extra flag that is ignored here.
HARNESS_INTERPOSE void __syslog_chk(int priority, int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    harness::capture(priority, format, ap, WHO);
    va_end(ap);
}

HARNESS_INTERPOSE void __vsyslog_chk(int priority, int, const char *format, va_list ap) {
    harness::capture(priority, format, ap, WHO);
}

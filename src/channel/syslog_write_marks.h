#ifndef KOVALOG_CHANNEL_SYSLOG_WRITE_MARKS_H
#define KOVALOG_CHANNEL_SYSLOG_WRITE_MARKS_H

namespace kovalog {

// When wanted, marks the calling thread for the life of the mark as one
// whose per-event syslog write runs under the library's SIGPIPE handler
// (the caller holds a SigPipeScope). A SIGPIPE that this thread's write
// raises on a connection the daemon dropped costs only the message: a
// handler that finds its thread marked leaves the signal at that, and the
// thread's signal mask is never touched on the way. At most kMarkedThreads
// threads are marked at once; past that (or when not wanted), marked() is
// false and the caller guards its write by other means.
class SyslogWriteMark {
public:
    explicit SyslogWriteMark(bool wanted) noexcept;
    ~SyslogWriteMark();
    SyslogWriteMark(const SyslogWriteMark &) = delete;
    SyslogWriteMark &operator=(const SyslogWriteMark &) = delete;

    bool marked() const noexcept { return slot_ >= 0; }

    static constexpr int kMarkedThreads = 64;

private:
    int slot_;
};

// Whether the calling thread holds a mark. Async-signal-safe: for the
// library's SIGPIPE handlers.
bool syslogWriteInThisThread() noexcept;

// For the fork handlers: a child has only the forking thread, which is not
// inside a write, while the marks of the parent's other threads would stay
// and could match a thread the child makes later.
void forgetSyslogWritesInChild() noexcept;

}  // namespace kovalog

#endif

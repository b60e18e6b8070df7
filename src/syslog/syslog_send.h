#ifndef KOVALOG_SYSLOG_SYSLOG_SEND_H
#define KOVALOG_SYSLOG_SYSLOG_SEND_H

#include <stdint.h>

#include "common/event_texts.h"

namespace kovalog {
class SigPipeScope;
}

namespace kovalog::xfer {

// SyslogSend and SyslogSendByFd for texts the caller has measured already.
// libraryHandler: a SigPipeScope that the caller holds across the call, if
// any. While its action is in force, the write's SIGPIPE reaches the
// library's handler, which leaves it at that, and the thread's signal mask
// is left alone; otherwise SIGPIPE is blocked for the thread around the
// write.
int sendToSyslog(const EventTexts &texts, uint64_t size, int isDir, int protocol,
                 const SigPipeScope *libraryHandler = nullptr) noexcept;
int sendToSyslogOn(int fd, const EventTexts &texts, uint64_t size, int isDir,
                   int protocol) noexcept;

}  // namespace kovalog::xfer

#endif

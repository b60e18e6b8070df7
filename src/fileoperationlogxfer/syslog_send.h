#ifndef KOVALOG_FILEOPERATIONLOGXFER_SYSLOG_SEND_H
#define KOVALOG_FILEOPERATIONLOGXFER_SYSLOG_SEND_H

#include <stdint.h>

#include "common/event_texts.h"

namespace kovalog::xfer {

// SyslogSend and SyslogSendByFd for texts the caller has measured already.
int sendToSyslog(const EventTexts &texts, uint64_t size, int isDir, int protocol) noexcept;
int sendToSyslogOn(int fd, const EventTexts &texts, uint64_t size, int isDir,
                   int protocol) noexcept;

}  // namespace kovalog::xfer

#endif

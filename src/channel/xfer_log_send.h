#ifndef KOVALOG_CHANNEL_XFER_LOG_SEND_H
#define KOVALOG_CHANNEL_XFER_LOG_SEND_H

#include <stddef.h>

namespace kovalog {

// XferLogSend without a SigPipeScope of its own, for an entry that holds
// one across the call already (joining a second would cost two more atomic
// read-modify-writes on a line that every thread's call writes).
int sendXferRecord(const char *record, size_t length) noexcept;

}  // namespace kovalog

#endif

#ifndef KOVALOG_CHANNEL_XFER_LOG_SEND_H
#define KOVALOG_CHANNEL_XFER_LOG_SEND_H

#include <stddef.h>

namespace kovalog {

// XferLogSend's work without a scope of its own, for an entry that holds
// its EntryScope across the call already: joining a second scope would cost
// two more atomic read-modify-writes, on a line that every thread's call
// writes.
int sendXferRecord(const char *record, size_t length) noexcept;

}  // namespace kovalog

#endif

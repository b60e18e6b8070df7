#ifndef KOVALOG_SYSLOG_LOCAL_TIMESTAMP_H
#define KOVALOG_SYSLOG_LOCAL_TIMESTAMP_H

#include <stddef.h>

namespace kovalog::xfer {

// Writes now in local time as "YYYY-MM-DDTHH:MM:SS" (strftime's
// "%Y-%m-%dT%H:%M:%S"), or an empty text when the time cannot be told.
// size: at least 20.
void writeLocalTimestamp(char *text, size_t size) noexcept;

}  // namespace kovalog::xfer

#endif

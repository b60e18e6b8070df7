#ifndef KOVALOG_SYSLOG_CONVERT_FILE_SIZE_H
#define KOVALOG_SYSLOG_CONVERT_FILE_SIZE_H

#include <stddef.h>
#include <stdint.h>

namespace kovalog::xfer {

// ConvertFileSize's text ("1.46 MB", "512 Bytes") in buffer (capacity
// bytes, at least 1); gives its length.
size_t writeFileSize(int64_t size, char *buffer, size_t capacity) noexcept;

}  // namespace kovalog::xfer

#endif

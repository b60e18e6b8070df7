#ifndef KOVALOG_SYSLOG_STRUCTURED_DATA_H
#define KOVALOG_SYSLOG_STRUCTURED_DATA_H

namespace kovalog::xfer {

// The RFC 5424 SD-ELEMENT of one event, on the heap (the caller frees it),
// or null after a message saying why. fname holds the whole path, escaped.
char *BuildStructuredData(const char *tag, const char *event, const char *path, int isDir,
                          const char *sizeText, const char *user, const char *ip) noexcept;

}  // namespace kovalog::xfer

#endif

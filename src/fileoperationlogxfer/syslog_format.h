#ifndef KOVALOG_FILEOPERATIONLOGXFER_SYSLOG_FORMAT_H
#define KOVALOG_FILEOPERATIONLOGXFER_SYSLOG_FORMAT_H

namespace kovalog::xfer {

// The configured syslog form, read anew at each event: SYSLOG_FORM_IETF only
// for a server_format of exactly "ietf", else SYSLOG_FORM_TRADITIONAL,
// silently.
int GetSyslogFormat() noexcept;

// The RFC 5424 SD-ELEMENT of one event, on the heap (the caller frees it),
// or null after a message saying why. fname holds the whole path, escaped.
char *BuildStructuredData(const char *tag, const char *event, const char *path, int isDir,
                          const char *sizeText, const char *user, const char *ip) noexcept;

}  // namespace kovalog::xfer

#endif

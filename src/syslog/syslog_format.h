#ifndef KOVALOG_SYSLOG_SYSLOG_FORMAT_H
#define KOVALOG_SYSLOG_SYSLOG_FORMAT_H

namespace kovalog::xfer {

// The configured syslog form, read anew at each event: SYSLOG_FORM_IETF only
// for a server_format of exactly "ietf", else SYSLOG_FORM_TRADITIONAL,
// silently.
int GetSyslogFormat() noexcept;

}  // namespace kovalog::xfer

#endif

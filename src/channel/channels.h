#ifndef KOVALOG_CHANNEL_CHANNELS_H
#define KOVALOG_CHANNEL_CHANNELS_H

#include "channel/cached_connection.h"

namespace kovalog {

// The library's three cached connections: the core's to the log daemon
// (xferLogSocket), and the FTP entry's to the log daemon and to syslog.
CachedConnection &coreDaemonConnection() noexcept;
CachedConnection &ftpDaemonConnection() noexcept;
CachedConnection &ftpSyslogConnection() noexcept;

template <typename F>
void forEachChannel(F &&f) {
    f(coreDaemonConnection());
    f(ftpDaemonConnection());
    f(ftpSyslogConnection());
}

}  // namespace kovalog

#endif

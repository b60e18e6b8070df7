// Whether this process's syslog stays inside the root (the default) or was
// left to the C library by KOVAROOT_SYSLOG=off, read once at load.
#ifndef KOVAROOT_SYSLOG_SWITCH_H
#define KOVAROOT_SYSLOG_SWITCH_H

namespace kovaroot {

bool syslogLeftToTheMachine() noexcept;

}  // namespace kovaroot

#endif

// One syslog message as the C library sends it to /dev/log,
//   <PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT
// and the line it becomes in the root's diagnostics file.
#ifndef KOVAROOT_SYSLOG_MESSAGE_H
#define KOVAROOT_SYSLOG_MESSAGE_H

#include <cstdarg>
#include <cstddef>

namespace kovaroot {

// Header and text together; a longer message is cut to this many bytes.
inline constexpr std::size_t kMessageSize = 2048;
// Every byte escaped takes at most 4, and the line ends with a newline.
inline constexpr std::size_t kLineSize = 4 * kMessageSize + 1;

struct SyslogMessage {
    char bytes[kMessageSize];
    std::size_t length;
    std::size_t tagOffset;  // where "TAG[PID]: TEXT" starts, for LOG_PERROR
};

// The header, with the process id when pid is not 0. Returns false when even
// the header does not fit (a tag of some kilobytes).
bool startMessage(SyslogMessage &message, int priority, const char *tag, int pid) noexcept;
// The text after the header; errno must be the caller's, for %m.
void appendText(SyslogMessage &message, const char *format, va_list ap) noexcept;

// The message as one line: control bytes and the backslash escaped as
// \t \n \\ \xHH, a newline at the end. Returns the line's length.
std::size_t escapedLine(const char *bytes, std::size_t length, char (&line)[kLineSize]) noexcept;

}  // namespace kovaroot

#endif

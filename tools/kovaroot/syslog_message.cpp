/*
 * Builds a syslog message in a fixed buffer in two steps, and turns message bytes into one escaped
 * line. startMessage must succeed first: it sets the length at which appendText goes on, with room
 * left for at least the NUL. A tag that is too long fails the message, while a long text is only
 * cut.
 */
#include "syslog_message.h"

#include <cstdio>
#include <ctime>

namespace kovaroot {

namespace {

constexpr const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kHexDigits[] = "0123456789abcdef";

// vsnprintf's count when the output was cut: what fits.
std::size_t fitted(int written, std::size_t room) {
    if (written < 0)
        return 0;
    // Needs room of at least 1, as room - 1 would wrap at 0. With room 2018, a count of 3000 gives
    // 2017, since the NUL takes the last byte.
    return static_cast<std::size_t>(written) < room ? static_cast<std::size_t>(written) : room - 1;
}

}  // namespace

bool startMessage(SyslogMessage &message, int priority, const char *tag, int pid) noexcept {
    const time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) == nullptr)
        local = tm{};
    // The C library's own form of the time stamp ("%h %e %T" in the C locale).
    int n = snprintf(message.bytes, sizeof message.bytes, "<%d>%s %2d %02d:%02d:%02d ", priority,
                     kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec);
    if (n < 0)
        return false;
    message.tagOffset = static_cast<std::size_t>(n);
    const std::size_t room = sizeof message.bytes - message.tagOffset;
    n = pid != 0 ? snprintf(message.bytes + message.tagOffset, room, "%s[%d]: ", tag, pid)
                 : snprintf(message.bytes + message.tagOffset, room, "%s: ", tag);
    // A count equal to room is already a cut, because of the NUL.
    if (n < 0 || static_cast<std::size_t>(n) >= room)
        return false;
    message.length = message.tagOffset + static_cast<std::size_t>(n);
    return true;
}

void appendText(SyslogMessage &message, const char *format, va_list ap) noexcept {
    const std::size_t room = sizeof message.bytes - message.length;
    message.length += fitted(vsnprintf(message.bytes + message.length, room, format, ap), room);
}

// The caller keeps length within kMessageSize, as nothing is checked here; the line gets no NUL.
std::size_t escapedLine(const char *bytes, std::size_t length, char (&line)[kLineSize]) noexcept {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up are copied unchanged and not taken for negative
        // control values.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c == '\t' || c == '\n') {
            line[out++] = '\\';
            line[out++] = c == '\\' ? '\\' : c == '\t' ? 't' : 'n';
        } else if (c < 0x20 || c == 0x7f) {
            line[out++] = '\\';
            line[out++] = 'x';
            line[out++] = kHexDigits[c >> 4];
            line[out++] = kHexDigits[c & 0xf];
        } else {
            line[out++] = static_cast<char>(c);
        }
    }
    line[out++] = '\n';
    return out;
}

}  // namespace kovaroot

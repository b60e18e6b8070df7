/*
 * Writes one syslog message on a connected stream socket, framed by octet
 * counting (RFC 6587: "LEN SP MSG", no trailing newline), so that a newline
 * inside a field cannot start a second message at the peer.
 *
 * - Form 2: RFC 5424 "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - SD MSG",
 *   PROCID the writer's pid, SD the element as given ("-" when null or
 *   empty). Any other form is the traditional "<PRI>TIMESTAMP HOSTNAME
 *   TAG: MSG".
 * - PRI = facility * 8 + severity. A facility outside 0..23 or a severity
 *   outside 0..7 fails with EINVAL: nothing is written.
 * - TIMESTAMP: a "YYYY-MM-DDTHH:MM:SS" text gets the local UTC offset
 *   ("+01:30", "-05:00", "Z" for 0) from localtime_r, which does not re-read
 *   the zone file as localtime does. Any other text is written "-" in form 2
 *   and as given in form 1 ("-" when null or empty there).
 * - HOSTNAME and APP-NAME (the tag): "-" when null, empty, longer than 255
 *   (host) or 48 (tag) bytes, or holding a byte outside 33..126.
 * - A null message text is an empty MSG.
 * - Results: the frame's byte count (capped at INT_MAX) when all of it was
 *   written; -1 with errno otherwise (EINVAL for fd < 0 or a null message).
 *   Short writes are continued and EINTR retried. fd is left open.
 * - One writev of one piece normally: the header is formatted into a stack
 *   buffer and the structured data and the text are copied after it while
 *   they fit in 3 KiB together; longer ones are sent from the caller's
 *   memory as further pieces. No heap, no stdio. The pid is asked of the
 *   system once, and again after a fork. The zone offset is that of the
 *   last message's second when the second and the zone are the same. No
 *   MSG_NOSIGNAL: a broken connection raises SIGPIPE, which a caller may
 *   rely on to learn of it.
 */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "kovasdk.h"
#include "local_offset.h"
#include "standin_export.h"

namespace {

constexpr size_t kMaxHostname = 255;
constexpr size_t kMaxAppName = 48;
constexpr size_t kTimestampLength = 19;  // YYYY-MM-DDTHH:MM:SS
constexpr size_t kPrefixRoom = 21;       // "LEN " for any size_t
constexpr size_t kHeaderSize = kPrefixRoom + sizeof "<191>1 " + kTimestampLength + sizeof "+hh:mm" +
                               kMaxHostname + kMaxAppName + sizeof "  2147483647 - ";
// Room for the caller's texts besides the header: a message and its
// structured data as they usually come.
constexpr size_t kCopyRoom = 3072;
constexpr int kMaxPieces = 8;

// The header formatted into a stack buffer, the caller's texts copied after
// it or referred to in place.
class Frame {
public:
    void text(std::string_view s) {
        memcpy(buffer_ + used_, s.data(), s.size());
        used_ += s.size();
    }
    void character(char c) { buffer_[used_++] = c; }
    // A HOSTNAME or APP-NAME: printable US-ASCII without spaces (33..126),
    // 1..maxLength bytes, else "-". Copied while it is checked; the copy of
    // a rejected one is overwritten. Room: the header's size allows for
    // maxLength, and a longer name is stopped right after it.
    void headerName(const char *name, size_t maxLength) {
        if (name) {
            char *to = buffer_ + used_;
            size_t length = 0;
            unsigned char c;
            while ((c = static_cast<unsigned char>(name[length])) - 33u <= 126u - 33u &&
                   length < maxLength)
                to[length++] = static_cast<char>(c);
            if (c == '\0' && length > 0) {
                used_ += length;
                return;
            }
        }
        text("-");
    }
    // A PRI value, 0..191: its one to three digits without a division loop.
    void priority(unsigned value) {
        if (value >= 100) {
            character('1');
            value -= 100;
            character(static_cast<char>('0' + value / 10));
        } else if (value >= 10) {
            character(static_cast<char>('0' + value / 10));
        }
        character(static_cast<char>('0' + value % 10));
    }
    // A text of the caller's: copied while the copies fit, so that the
    // frame normally leaves in one piece (each further piece of a writev
    // costs the kernel about as much as the rest of the header's work),
    // else sent from where it is.
    void external(std::string_view s) {
        if (s.empty())
            return;
        if (s.size() <= kCopyRoom - copied_) {
            copied_ += s.size();
            text(s);
            return;
        }
        endSegment();
        add(s.data(), s.size());
    }
    ssize_t send(int fd);

private:
    void add(const char *data, size_t size) {
        pieces_[count_].iov_base = const_cast<char *>(data);
        pieces_[count_].iov_len = size;
        ++count_;
        total_ += size;
    }
    void endSegment() {
        if (used_ > segment_)
            add(buffer_ + segment_, used_ - segment_);
        segment_ = used_;
    }

    char buffer_[kHeaderSize + kCopyRoom];
    size_t used_ = kPrefixRoom;
    size_t copied_ = 0;
    size_t segment_ = kPrefixRoom;
    iovec pieces_[kMaxPieces];
    int count_ = 0;
    size_t total_ = 0;
};

ssize_t Frame::send(int fd) {
    endSegment();
    // The length goes right before the first segment, which starts the
    // buffer's formatted part.
    size_t start = kPrefixRoom;
    buffer_[--start] = ' ';
    size_t length = total_;
    do
        buffer_[--start] = static_cast<char>('0' + length % 10);
    while ((length /= 10) != 0);
    const size_t prefix = kPrefixRoom - start;
    pieces_[0].iov_base = buffer_ + start;
    pieces_[0].iov_len += prefix;
    const size_t frameSize = total_ + prefix;

    iovec *piece = pieces_;
    int left = count_;
    size_t unsent = frameSize;
    while (unsent > 0) {
        const ssize_t sent = writev(fd, piece, left);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (sent == 0) {
            errno = EIO;
            return -1;
        }
        unsent -= static_cast<size_t>(sent);
        size_t done = static_cast<size_t>(sent);
        while (left > 0 && done >= piece->iov_len) {
            done -= piece->iov_len;
            ++piece;
            --left;
        }
        if (left > 0) {
            piece->iov_base = static_cast<char *>(piece->iov_base) + done;
            piece->iov_len -= done;
        }
    }
    return static_cast<ssize_t>(frameSize);
}

std::string_view view(const char *s) { return s ? std::string_view(s) : std::string_view(); }

// count decimal digits at s, read in order up to the first byte that is
// not one.
bool digits(const char *s, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (static_cast<unsigned char>(s[i]) - unsigned{'0'} > 9u)
            return false;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS" and its end, read in order: a shorter text fails at
// its NUL, before anything past it is read. A field at a time, so that each
// position's test is known where it is compiled.
bool isTimestamp(const char *s) {
    static_assert(kTimestampLength == 19);
    return s && digits(s, 4) && s[4] == '-' && digits(s + 5, 2) && s[7] == '-' &&
           digits(s + 8, 2) && s[10] == 'T' && digits(s + 11, 2) && s[13] == ':' &&
           digits(s + 14, 2) && s[16] == ':' && digits(s + 17, 2) && s[19] == '\0';
}

// The writer's pid for PROCID. getpid is a system call at every call in
// current glibc, as dear as the rest of the writer's own work, so it is
// asked once and asked again only in a child of fork (a child made by a raw
// clone without fork's handlers would show its parent's pid).
std::atomic<pid_t> cachedPid{0};
pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;

void forgetPid() { cachedPid.store(0, std::memory_order_relaxed); }
void registerForkHandler() { pthread_atfork(nullptr, nullptr, forgetPid); }

pid_t writerPid() {
    pthread_once(&forkHandlerOnce, registerForkHandler);
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// PROCID: the pid's digits, at the end of text.
std::string_view pidText(char (&text)[11]) {
    size_t n = 0;
    auto value = static_cast<unsigned long>(writerPid());
    do
        text[sizeof text - ++n] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    return std::string_view(text + sizeof text - n, n);
}

// The local offset from UTC now: "Z" or "+hh:mm"; empty when unknown.
std::string_view utcOffset(char (&text)[7]) {
    long east;
    if (!localOffsetAt(time(nullptr), east))
        return {};
    if (east == 0)
        return "Z";
    const long offset = east < 0 ? -east : east;
    const long hours = offset / 3600 % 100, minutes = offset % 3600 / 60;
    text[0] = east < 0 ? '-' : '+';
    text[1] = static_cast<char>('0' + hours / 10);
    text[2] = static_cast<char>('0' + hours % 10);
    text[3] = ':';
    text[4] = static_cast<char>('0' + minutes / 10);
    text[5] = static_cast<char>('0' + minutes % 10);
    return std::string_view(text, 6);
}

void writeTimestamp(Frame &frame, const char *timestamp, bool ietf) {
    char offsetText[7];
    const std::string_view offset =
        isTimestamp(timestamp) ? utcOffset(offsetText) : std::string_view();
    if (!offset.empty()) {
        frame.text(std::string_view(timestamp, kTimestampLength));
        frame.text(offset);
        return;
    }
    const std::string_view s = view(timestamp);
    if (ietf || s.empty())
        frame.text("-");  // RFC 5424 has no time stamp without an offset
    else
        frame.external(s);
}

}  // namespace

KOVA_EXPORT int KOVASyslogSocketWrite(int fd, const SyslogXferMessage *message) {
    if (fd < 0 || !message || message->facility < 0 || message->facility > 23 ||
        message->severity < 0 || message->severity > 7) {
        errno = EINVAL;
        return -1;
    }
    const bool ietf = message->form == SYSLOG_FORM_IETF;

    Frame frame;
    frame.character('<');
    frame.priority(static_cast<unsigned>(message->facility * 8 + message->severity));
    if (ietf)
        frame.text(">1 ");
    else
        frame.text(">");
    writeTimestamp(frame, message->timestamp, ietf);
    frame.character(' ');
    frame.headerName(message->hostname, kMaxHostname);
    frame.character(' ');
    frame.headerName(message->tag, kMaxAppName);
    if (ietf) {
        frame.character(' ');
        char pid[11];
        frame.text(pidText(pid));
        frame.text(" - ");
        const std::string_view sd = view(message->structuredData);
        if (sd.empty())
            frame.text("-");
        else
            frame.external(sd);
        frame.character(' ');
    } else {
        frame.text(": ");
    }
    frame.external(view(message->message));

    const ssize_t written = frame.send(fd);
    if (written < 0)
        return -1;
    return written > INT_MAX ? INT_MAX : static_cast<int>(written);
}

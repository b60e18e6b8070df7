#include "syslog_frame_decoder.h"

#include <algorithm>

namespace kovalogd {

namespace {

constexpr std::size_t kMaxLengthDigits = 10;
// A buffer emptied with more than this reserved gives its memory back.
constexpr std::size_t kKeptCapacity = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SyslogFrameDecoder::feed(std::string_view bytes) {
    if (discarding_ > 0) {
        const std::size_t dropped = std::min(discarding_, bytes.size());
        discarding_ -= dropped;
        bytes.remove_prefix(dropped);
    }
    const std::size_t needed = buffer_.size() + bytes.size();
    // Grown by doubling, but never past the most it may hold. Into a fresh
    // string: reserve on this one would round a step of less than double
    // (the last, up to the most) up to double.
    if (needed > buffer_.capacity()) {
        std::string grown;
        grown.reserve(std::min(std::max(needed, 2 * buffer_.capacity()), kMaxDecoderBuffer));
        grown.append(buffer_);
        buffer_.swap(grown);
    }
    buffer_.append(bytes);
    while (takeOne()) {
    }
    buffer_.erase(0, start_);
    start_ = 0;
    if (buffer_.empty() && buffer_.capacity() > kKeptCapacity)
        std::string().swap(buffer_);
}

void SyslogFrameDecoder::emit(std::size_t length, std::size_t skip, std::string_view note) {
    sink_(std::string_view(buffer_).substr(start_, length), note);
    start_ += length + skip;
}

// One message off the front of the buffer, if a whole one is there.
bool SyslogFrameDecoder::takeOne() {
    // Stray separators between frames (some senders end octet-counted
    // frames with LF as well).
    while (start_ < buffer_.size() &&
           (buffer_[start_] == '\n' || buffer_[start_] == '\r' || buffer_[start_] == '\0'))
        ++start_;
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    if (rest.empty())
        return false;

    if (isDigit(rest.front()) && rest.front() != '0') {
        std::size_t digits = 0;
        // Counts one digit past the limit, so that eleven digits are told apart from a length
        // still arriving.
        while (digits < rest.size() && digits <= kMaxLengthDigits && isDigit(rest[digits]))
            ++digits;
        if (digits == rest.size() && digits <= kMaxLengthDigits)
            return false;  // length still arriving
        if (digits <= kMaxLengthDigits && rest[digits] == ' ') {
            // At most ten digits get here, so stoull cannot overflow.
            const std::size_t length = std::stoull(std::string(rest.substr(0, digits)));
            const std::size_t header = digits + 1;
            if (length > kMaxSyslogMessage) {
                // The longest header, 11 bytes, and 1048576 bytes of message make 1048587, which
                // is within kMaxDecoderBuffer, so room() stays above zero during this wait.
                if (rest.size() < header + kMaxSyslogMessage)
                    return false;
                start_ += header;
                emit(kMaxSyslogMessage, 0,
                     "frame of " + std::to_string(length) + " bytes kept to its first " +
                         std::to_string(kMaxSyslogMessage));
                // A length of 1048676 leaves 100 bytes over: if 30 are already buffered they are
                // skipped here, and feed() drops the other 70.
                const std::size_t left = length - kMaxSyslogMessage;
                const std::size_t here = std::min(left, buffer_.size() - start_);
                start_ += here;
                discarding_ = left - here;
                return true;
            }
            if (rest.size() < header + length)
                return false;
            start_ += header;
            emit(length, 0);
            return true;
        }
        // Digits not followed by a space: not octet counted after all.
    }

    const std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
        if (rest.size() < kMaxSyslogMessage)
            return false;
        emit(kMaxSyslogMessage, 0, "no LF within " + std::to_string(kMaxSyslogMessage) + " bytes");
        return true;
    }
    // For "abc" with CR LF the LF is at 4, so the length is 3 and emit() skips 2 bytes.
    const std::size_t length = newline > 0 && rest[newline - 1] == '\r' ? newline - 1 : newline;
    emit(length, newline + 1 - length);
    return true;
}

void SyslogFrameDecoder::finish() { emitRest({}); }

void SyslogFrameDecoder::abandon(std::string_view why) { emitRest(why); }

void SyslogFrameDecoder::emitRest(std::string_view closedBy) {
    while (takeOne()) {
    }
    const std::string_view rest = std::string_view(buffer_).substr(start_);
    if (!rest.empty()) {
        std::size_t digits = 0;
        while (digits < rest.size() && isDigit(rest[digits]))
            ++digits;
        const bool openFrame = digits > 0 && digits < rest.size() && rest[digits] == ' ';
        const std::string by = closedBy.empty() ? "connection closed" : std::string(closedBy);
        if (openFrame) {
            // With "100 " and 40 bytes left, the header is skipped, the 40 bytes are the message
            // and the note names the 100.
            const std::string length(rest.substr(0, digits));
            start_ += digits + 1;
            emit(buffer_.size() - start_, 0,
                 by + " inside an octet-counted frame of " + length + " bytes");
        } else if (closedBy.empty()) {
            // A last LF-framed message without its LF is common and fine.
            emit(rest.size(), 0);
        } else {
            emit(rest.size(), 0, by + " before the LF of this message");
        }
    }
    // The swap releases the memory as well, which clear() need not do, so held() falls with it.
    std::string().swap(buffer_);
    start_ = 0;
    discarding_ = 0;
}

}  // namespace kovalogd

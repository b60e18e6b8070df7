#ifndef KOVALOG_COMMON_BOUNDED_TEXT_H
#define KOVALOG_COMMON_BOUNDED_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string_view>

#include "common/event_texts.h"

namespace kovalog {

// Builds a NUL-terminated text in a fixed buffer, cut at capacity - 1 bytes
// exactly as snprintf would cut it, at a fraction of snprintf's cost on the
// send path. Only the conversions the library's formats use: texts,
// decimal integers and single characters.
//
// Each piece is checked once against the room left; a piece that fits is
// copied whole (a constant-length one without a call), and only the piece
// that reaches the end takes the cutting path.
class BoundedText {
public:
    // capacity: the buffer's size, at least 1.
    BoundedText(char *buffer, size_t capacity) noexcept : buffer_(buffer), room_(capacity - 1) {}

    // A null text is written as "(null)", as the C library's printf does:
    // a caller's missing argument shows in the log instead of crashing it.
    BoundedText &text(const char *text) noexcept { return this->text(measured(text)); }

    // A measured text; one whose data() is null is a null text.
    BoundedText &text(std::string_view text) noexcept {
        if (text.data() == nullptr)
            return bytes("(null)", 6);
        return bytes(text.data(), text.size());
    }

    BoundedText &character(char c) noexcept {
        if (length_ < room_)
            buffer_[length_++] = c;
        return *this;
    }

    BoundedText &unsignedDecimal(uint64_t value) noexcept {
        // 64-bit division is a library call on i386: most sizes fit in 32 bits.
        if (value <= UINT32_MAX)
            return decimal32(static_cast<uint32_t>(value));
        char digits[20];
        size_t count = 0;
        while (value > UINT32_MAX) {
            digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        auto low = static_cast<uint32_t>(value);
        do {
            digits[sizeof digits - ++count] = static_cast<char>('0' + low % 10);
            low /= 10;
        } while (low != 0);
        return bytes(digits + sizeof digits - count, count);
    }

    BoundedText &signedDecimal(int64_t value) noexcept {
        if (value >= 0)
            return unsignedDecimal(static_cast<uint64_t>(value));
        character('-');
        return unsignedDecimal(0 - static_cast<uint64_t>(value));
    }

    // Ends the text with its NUL and gives its length.
    size_t finish() noexcept {
        buffer_[length_] = '\0';
        return length_;
    }

private:
    static size_t digitCount(uint32_t value) noexcept {
        size_t count = 1;
        for (uint32_t bound = 10; value >= bound && count < 10; bound *= 10)
            ++count;
        return count;
    }

    // Written from its last digit straight into the buffer when it fits.
    BoundedText &decimal32(uint32_t value) noexcept {
        const size_t count = digitCount(value);
        if (count > room_ - length_)
            return cutDecimal(value, count);
        char *digit = buffer_ + length_ + count;
        do {
            *--digit = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        length_ += count;
        return *this;
    }

    __attribute__((noinline)) BoundedText &cutDecimal(uint32_t value, size_t count) noexcept {
        char digits[10];
        for (size_t i = count; i-- > 0; value /= 10)
            digits[i] = static_cast<char>('0' + value % 10);
        return cut(digits);
    }

    BoundedText &bytes(const char *from, size_t count) noexcept {
        if (count > room_ - length_) [[unlikely]]
            return cut(from);
        std::memcpy(buffer_ + length_, from, count);
        length_ += count;
        return *this;
    }

    // The piece that does not fit: as much of it as the room holds.
    __attribute__((noinline)) BoundedText &cut(const char *from) noexcept {
        std::memcpy(buffer_ + length_, from, room_ - length_);
        length_ = room_;
        return *this;
    }

    char *buffer_;
    size_t room_;
    size_t length_ = 0;
};

}  // namespace kovalog

#endif

#ifndef KOVALOG_COMMON_BOUNDED_TEXT_H
#define KOVALOG_COMMON_BOUNDED_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <cstring>

namespace kovalog {

// Builds a NUL-terminated text in a fixed buffer, cut at capacity - 1 bytes
// exactly as snprintf would cut it, at a fraction of snprintf's cost on the
// send path. Only the conversions the library's formats use: texts,
// decimal integers and single characters.
class BoundedText {
public:
    // capacity: the buffer's size, at least 1.
    BoundedText(char *buffer, size_t capacity) noexcept : buffer_(buffer), room_(capacity - 1) {}

    // A null text is written as "(null)", as the C library's printf does:
    // a caller's missing argument shows in the log instead of crashing it.
    BoundedText &text(const char *text) noexcept {
        if (text == nullptr)
            return bytes("(null)", 6);
        return bytes(text, std::strlen(text));
    }

    BoundedText &character(char c) noexcept { return bytes(&c, 1); }

    BoundedText &unsignedDecimal(uint64_t value) noexcept {
        char digits[20];
        size_t count = 0;
        // 64-bit division is a library call on i386: most sizes fit in 32 bits.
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
    BoundedText &bytes(const char *from, size_t count) noexcept {
        const size_t fits = count < room_ - length_ ? count : room_ - length_;
        std::memcpy(buffer_ + length_, from, fits);
        length_ += fits;
        return *this;
    }

    char *buffer_;
    size_t room_;
    size_t length_ = 0;
};

}  // namespace kovalog

#endif

// Walking a text as UTF-8 without trusting it: stored texts are bytes as
// they came, and need not be UTF-8.
#ifndef KOVALOGD_UTF8_TEXT_H
#define KOVALOGD_UTF8_TEXT_H

#include <cstddef>
#include <string_view>

namespace kovalogd {

struct Utf8Char {
    char32_t codePoint;  // the byte itself when not valid
    std::size_t length;  // 1 when not valid
    bool valid;
};

// The character at the start of a non-empty text. Overlong forms, surrogates
// and code points past U+10FFFF are not valid.
Utf8Char firstUtf8Char(std::string_view text);
bool isUtf8(std::string_view text);

}  // namespace kovalogd

#endif

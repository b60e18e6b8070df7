/*
 * Rewrites control bytes as printable escapes in one pass; bytes from 0x80 up go through
 * unchanged, so UTF-8 text survives.
 */
#include "control_escapes.h"

namespace kovalogd {

std::string escapeControls(std::string_view text, Backslash backslash) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control byte
        // below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' && backslash == Backslash::Doubled) {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            // High half first: 0x1b gives 1, then b.
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kovalogd

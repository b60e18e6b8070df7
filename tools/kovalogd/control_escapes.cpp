#include "control_escapes.h"

#include "utf8_text.h"

namespace kovalogd {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string &out, char32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kHexDigits[(value >> shift) & 0xF];
}

// Characters that change how a terminal shows what follows, or that show as
// nothing: C1 controls, bidirectional formatting, line/paragraph separators.
bool hidesOrReorders(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// \\ \t \n \r \xNN for what is below 0x20, DEL and the backslash; false for
// any other byte.
bool appendControlEscape(std::string &out, unsigned char byte, bool withReturn) {
    if (byte == '\\') {
        out += "\\\\";
    } else if (byte == '\t') {
        out += "\\t";
    } else if (byte == '\n') {
        out += "\\n";
    } else if (byte == '\r' && withReturn) {
        out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        appendHex(out, byte, 2);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (!appendControlEscape(out, static_cast<unsigned char>(c), false))
            out += c;
    return out;
}

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Char c = firstUtf8Char(text);
        if (!c.valid) {
            out += "\\x";
            appendHex(out, c.codePoint, 2);
        } else if (hidesOrReorders(c.codePoint)) {
            out += "\\u";
            appendHex(out, c.codePoint, 4);
        } else if (c.length > 1 ||
                   !appendControlEscape(out, static_cast<unsigned char>(c.codePoint), true)) {
            out.append(text.data(), c.length);
        }
        text.remove_prefix(c.length);
    }
    return out;
}

}  // namespace kovalogd

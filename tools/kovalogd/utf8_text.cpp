#include "utf8_text.h"

namespace kovalogd {

Utf8Char firstUtf8Char(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const Utf8Char invalid{lead, 1, false};
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length;
    char32_t codePoint, smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, smallest = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() < length)
        return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return invalid;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return invalid;
    return {codePoint, length, true};
}

bool isUtf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = firstUtf8Char(text);
        if (!c.valid)
            return false;
        text.remove_prefix(c.length);
    }
    return true;
}

}  // namespace kovalogd

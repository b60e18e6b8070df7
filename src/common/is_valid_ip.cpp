#include "common/is_valid_ip.h"

#include <netinet/in.h>

#include "common/export.h"

namespace {

// The texts are read here, not by inet_pton, because every logged event
// asks and the C library's general reader costs more than the rest of the
// event's checks; both readers accept exactly what inet_pton accepts.

// What inet_pton(AF_INET) accepts: exactly four decimal parts of 0..255,
// separated by dots, each of one to three digits without a leading zero,
// and nothing else.
bool isDottedQuad(const char *text) noexcept {
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.')
            return false;
        unsigned value = static_cast<unsigned char>(*text) - unsigned{'0'};
        if (value > 9)
            return false;
        ++text;
        for (int digits = 1;; ++digits) {
            const unsigned digit = static_cast<unsigned char>(*text) - unsigned{'0'};
            if (digit > 9)
                break;
            if (value == 0 || digits == 3)  // a leading zero, or a fourth digit
                return false;
            value = value * 10 + digit;
            ++text;
        }
        if (value > 255)
            return false;
    }
    return *text == '\0';
}

bool isHexDigit(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u - unsigned{'0'} <= 9 || (u | 0x20u) - unsigned{'a'} <= 5;
}

// What inet_pton(AF_INET6) accepts: eight groups of one to four hex digits
// separated by colons, where one "::" stands for one or more groups of
// zeros, and the last two groups may be written as a dotted quad.
bool isIpv6Text(const char *text) noexcept {
    int groups = 0;
    bool compressed = false;
    if (*text == ':') {
        if (text[1] != ':')
            return false;
        compressed = true;
        text += 2;
        if (*text == '\0')
            return true;
    }
    for (;;) {
        const char *group = text;
        int digits = 0;
        while (isHexDigit(*text)) {
            if (++digits > 4)
                return false;
            ++text;
        }
        if (digits == 0)
            return false;
        if (*text == '.') {
            // The dotted quad ends the text: it is read to the end, and
            // counts as two groups.
            if (!isDottedQuad(group))
                return false;
            groups += 2;
            break;
        }
        if (++groups > 8)
            return false;
        if (*text == '\0')
            break;
        if (*text++ != ':' || *text == '\0')
            return false;  // not a separator, or a colon at the end
        if (*text == ':') {
            if (compressed)
                return false;
            compressed = true;
            if (*++text == '\0')
                break;
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

}  // namespace

namespace kovalog {

int addressFamilyOf(const char *ip) noexcept {
    if (ip == nullptr)
        return 0;
    if (isDottedQuad(ip))
        return AF_INET;
    if (isIpv6Text(ip))
        return AF_INET6;
    return 0;
}

}  // namespace kovalog

KOVALOG_EXPORT int IsValidIP(const char *ip) { return kovalog::addressFamilyOf(ip); }

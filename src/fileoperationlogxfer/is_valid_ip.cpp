#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/export.h"

namespace {

// What inet_pton(AF_INET) accepts: exactly four decimal parts of 0..255,
// separated by dots, each of one to three digits without a leading zero,
// and nothing else. Read here because every logged event asks, and the C
// library's general reader costs more than the rest of the check.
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

}  // namespace

KOVALOG_EXPORT int IsValidIP(const char *ip) {
    if (ip == nullptr)
        return 0;
    if (isDottedQuad(ip))
        return AF_INET;
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET6, ip, address) > 0)
        return AF_INET6;
    return 0;
}

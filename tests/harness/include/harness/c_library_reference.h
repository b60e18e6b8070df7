// What the C library's own calls give for the texts that the library reads
// or writes itself: the references its faster code is checked against, in
// the tests and in the fuzzers.
#ifndef KOVALOG_TESTS_HARNESS_C_LIBRARY_REFERENCE_H
#define KOVALOG_TESTS_HARNESS_C_LIBRARY_REFERENCE_H

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace harness {

// ConvertFileSize's text by printf: the unit's value as a double with two
// decimals, or the byte count.
inline std::string printfSizeText(int64_t size) {
    const auto bytes = static_cast<long long>(size);
    char text[64];
    if (bytes > 1073741824LL)
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1073741824LL);
    else if (bytes > 1048576LL)
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576LL);
    else if (bytes > 1024LL)
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(bytes) / 1024LL);
    else
        std::snprintf(text, sizeof text, "%lld Bytes", bytes);
    return text;
}

// IsValidIP's answer by inet_pton: IPv4 first, then IPv6, else 0.
inline int inetPtonFamily(const char *text) {
    unsigned char address[16];
    if (inet_pton(AF_INET, text, address) > 0)
        return AF_INET;
    return inet_pton(AF_INET6, text, address) > 0 ? AF_INET6 : 0;
}

}  // namespace harness

#endif

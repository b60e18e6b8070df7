// IsValidIP and ConvertFileSize beside the C library calls they stand for:
// the family inet_pton finds (IPv4 first), and the text printf("%.2f")
// gives of the size in its unit, for any text and any size.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "kovalog.h"

namespace {

int inetPtonFamily(const char *text) {
    unsigned char address[16];
    if (inet_pton(AF_INET, text, address) > 0)
        return AF_INET;
    return inet_pton(AF_INET6, text, address) > 0 ? AF_INET6 : 0;
}

std::string printfSizeText(int64_t size) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const std::string ip = input.text();
    if (IsValidIP(ip.c_str()) != inetPtonFamily(ip.c_str()))
        std::abort();

    const auto bytes = input.number<int64_t>();
    const int room = 1 + input.number<uint8_t>() % 40;
    const std::string expected = printfSizeText(bytes);
    char text[48];
    std::memset(text, 'X', sizeof text);
    ConvertFileSize(bytes, text, room);
    // Cut as snprintf cuts, and nothing written past the room given.
    if (expected.compare(0, static_cast<size_t>(room - 1), text) != 0 ||
        std::strlen(text) != std::min(expected.size(), static_cast<size_t>(room - 1)) ||
        text[room] != 'X')
        std::abort();
    return 0;
}

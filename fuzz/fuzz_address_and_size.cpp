// IsValidIP and ConvertFileSize beside the C library calls they stand for:
// the family inet_pton finds (IPv4 first), and the text printf("%.2f")
// gives of the size in its unit, for any text and any size.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "harness/c_library_reference.h"
#include "kovalog.h"

using harness::inetPtonFamily;
using harness::printfSizeText;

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

// The stand-in's Base64 encoder: for any bytes and any output size, either
// the whole text (which decodes to the bytes) or failure with nothing beyond
// the output written.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kovacore.h"

namespace {

int value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Appends the decoded bytes to out, which the caller passes in empty, and refuses text that is not
// whole groups of four.
bool decode(const std::string &text, std::string &out) {
    if (text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the third and fourth place of the last group, and once it
            // starts no other character may follow.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                return false;
            }
        }
        // Four 6-bit values make 24 bits, and each '=' drops one byte: "QQ==" gives 16, 16, 0, 0,
        // so 0x410000, and only 0x41 is kept.
        const unsigned bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out += static_cast<char>(bits >> 16 & 0xff);
        if (pad < 2)
            out += static_cast<char>(bits >> 8 & 0xff);
        if (pad < 1)
            out += static_cast<char>(bits & 0xff);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const uint16_t room = input.number<uint16_t>();
    const std::string bytes(reinterpret_cast<const char *>(data), size);  // all of it
    const size_t textLength = (bytes.size() + 2) / 3 * 4;
    // Even values of room test the exact fit, text plus NUL: 4 bytes need 8 characters, so outSize
    // is 9. Odd values give a size unrelated to the input, from 1 to 8191, often too small for
    // long inputs.
    const int outSize = room % 2 == 0 ? static_cast<int>(textLength + 1) : room % 8192;

    constexpr size_t kCanary = 32;
    std::vector<char> out(static_cast<size_t>(outSize) + kCanary, '\x5a');
    const int result = KOLIBBase64SzEncodeFull(bytes.data(), static_cast<int>(bytes.size()),
                                               out.data(), outSize, 0, 0);
    for (size_t i = static_cast<size_t>(outSize); i < out.size(); ++i)
        if (out[i] != '\x5a')
            std::abort();  // written beyond outSize
    if (static_cast<size_t>(outSize) >= textLength + 1) {
        if (result == 0)
            std::abort();
        const std::string text(out.data());
        std::string back;
        // The length check catches text that ends early or runs on; decoding then proves the
        // content.
        if (text.size() != textLength || !decode(text, back) || back != bytes)
            std::abort();
    } else {
        if (result != 0)
            std::abort();
        // A failed call must also leave an empty string, not a partial text that could pass for a
        // result.
        if (outSize > 0 && out[0] != '\0')
            std::abort();
    }
    return 0;
}

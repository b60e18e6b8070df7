/*
 * Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks).
 *
 * - Success: out holds the text and its NUL; the result is the text's
 *   length, or 1 for an empty input (the only success with an empty text:
 *   the result must be non-zero for every success).
 * - Failure: 0, out (when it has room) emptied, and the error state set:
 *     KOLIB_ERR_BAD_PARAMETER (0x0D00): null out, negative length, null data
 *       with length > 0, or a reserved argument that is not 0;
 *     KOLIB_ERR_OUT_OF_SPACE (0x0D01): outSize below the text's length + 1.
 *   The text is never cut.
 */
#include <stdint.h>

#include <array>

#include "kovacore/error_codes.h"
#include "standin_export.h"

namespace {

constexpr std::array<char, 64> kAlphabet = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

int fail(int code, char *out, int outSize, int line) {
    if (out && outSize > 0)
        out[0] = '\0';
    KOLIBErrSetEx(code, __FILE__, line);
    return 0;
}

}  // namespace

KOVA_EXPORT int KOLIBBase64SzEncodeFull(const void *data, int length, char *out, int outSize,
                                        int reserved1, int reserved2) {
    if (!out || length < 0 || (!data && length > 0) || reserved1 != 0 || reserved2 != 0)
        return fail(KOLIB_ERR_BAD_PARAMETER, out, outSize, __LINE__);
    // 64-bit: 4 * ceil(INT_MAX / 3) does not fit an int.
    const int64_t textLength = (int64_t{length} + 2) / 3 * 4;
    if (textLength + 1 > outSize)
        return fail(KOLIB_ERR_OUT_OF_SPACE, out, outSize, __LINE__);

    const auto *in = static_cast<const unsigned char *>(data);
    char *to = out;
    int left = length;
    for (; left >= 3; left -= 3, in += 3) {
        const uint32_t bits = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
        *to++ = kAlphabet[bits >> 18];
        *to++ = kAlphabet[bits >> 12 & 63];
        *to++ = kAlphabet[bits >> 6 & 63];
        *to++ = kAlphabet[bits & 63];
    }
    if (left > 0) {
        const uint32_t bits = uint32_t{in[0]} << 16 | (left == 2 ? uint32_t{in[1]} << 8 : 0);
        *to++ = kAlphabet[bits >> 18];
        *to++ = kAlphabet[bits >> 12 & 63];
        *to++ = left == 2 ? kAlphabet[bits >> 6 & 63] : '=';
        *to++ = '=';
    }
    *to = '\0';
    return textLength > 0 ? static_cast<int>(textLength) : 1;
}

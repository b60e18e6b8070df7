/*
 * Checks a Base64 encoder against known texts, by decoding random input back, at the edges of the
 * output size and with bad parameters. Most calls go through a helper that supplies the buffer and
 * returns the result together with the text. The result is the text's length, except that success
 * with empty text gives 1, because 0 means failure. The failure tests clear the library's error
 * state before a call, so what they read afterwards was set by that call.
 */
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "kovacore/error_codes.h"

namespace {

struct Encoded {
    int result;
    std::string text;
};

// Passes outSize on unchanged, even 0 or -1, but allocates at least one byte so that there is a
// real buffer behind the pointer. The '?' filling shows whether the encoder wrote at all.
Encoded encode(const void *data, int length, int outSize) {
    std::vector<char> out(static_cast<size_t>(outSize > 0 ? outSize : 1), '?');
    const int result = KOLIBBase64SzEncodeFull(data, length, out.data(), outSize, 0, 0);
    // strnlen stays within the buffer even if no NUL was written.
    return {result, std::string(out.data(), strnlen(out.data(), out.size()))};
}

// Collects six bits per character and emits a byte whenever eight are there. For "Zg==" the values
// 25 and 32 make 1632 in 12 bits; shifted right by the 4 left over, that is 102, 'f'. Leftover
// bits at the end are padding and are dropped.
std::vector<unsigned char> decode(const std::string &text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const size_t value = alphabet.find(c);
        if (value == std::string::npos)
            ADD_FAILURE() << "not Base64: " << c;
        // Older bits may run off the top: at most 12 are still wanted here, and the cast to a byte
        // cuts the rest.
        bits = bits << 6 | static_cast<uint32_t>(value & 63);
        if ((count += 6) >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    return bytes;
}

TEST(Base64, EncodesTheRfc4648Vectors) {
    const struct {
        const char *data;
        const char *text;
        int result;
    } cases[] = {{"", "", 1},
                 {"f", "Zg==", 4},
                 {"fo", "Zm8=", 4},
                 {"foo", "Zm9v", 4},
                 {"foob", "Zm9vYg==", 8},
                 {"fooba", "Zm9vYmE=", 8},
                 {"foobar", "Zm9vYmFy", 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        const Encoded got = encode(c.data, static_cast<int>(strlen(c.data)), 64);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.text, c.text);
    }
    // Null data is accepted when the length is 0, and one byte is enough for the NUL.
    EXPECT_EQ(encode(nullptr, 0, 1).result, 1);
}

TEST(Base64, RandomBytesDecodeBack) {
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 random(4648);
    for (int length = 0; length < 300; ++length) {
        std::vector<unsigned char> data(static_cast<size_t>(length));
        for (auto &byte : data)
            byte = static_cast<unsigned char>(random());
        const Encoded got = encode(data.data(), length, 512);
        // Every started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
        ASSERT_EQ(got.text.size(), static_cast<size_t>((length + 2) / 3 * 4));
        ASSERT_EQ(decode(got.text), data) << length;
    }
    // The 6-bit groups of these 48 bytes count from 0 to 63, so each character of the alphabet
    // appears once, in order. The first three bytes hold 0, 1, 2 and 3, "ABCD".
    const unsigned char all[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30,
                                 0xd3, 0x8f, 0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96,
                                 0x9b, 0x71, 0xd7, 0x9f, 0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7,
                                 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf, 0xc3, 0x1c, 0xb3, 0xd3,
                                 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
    EXPECT_EQ(encode(all, sizeof all, 80).text,
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Base64, OutputThatDoesNotFitFailsWithTheErrorState) {
    // 5394 bytes hold the text of at most 4044 bytes and its NUL.
    const std::vector<unsigned char> acl(5000, 0xA5);
    // The NUL must fit as well: 3 bytes give 4 characters and need 5 bytes of output. For 4045
    // bytes the text alone takes 5396.
    const struct {
        int length;
        int outSize;
        int result;
    } cases[] = {
        {4043, 5394, 5392}, {4044, 5394, 5392}, {4045, 5394, 0}, {3, 4, 0},  {3, 5, 4},
        {3, 6, 4},          {0, 0, 0},          {0, 1, 1},       {1, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes into " << c.outSize);
        KOLIBErrSetEx(0, "", 0);
        const Encoded got = encode(acl.data(), c.length, c.outSize);
        EXPECT_EQ(got.result, c.result);
        if (c.result == 0) {
            // A failure leaves an empty string if there is room for one. With size 0 or less
            // nothing may be written, so the helper's '?' is still there.
            EXPECT_EQ(got.text, c.outSize > 0 ? "" : "?");
            EXPECT_EQ(KOLIBErrGet(), KOLIB_ERR_OUT_OF_SPACE);
            EXPECT_TRUE(std::string(KOLIBErrorGetFile()).ends_with("base64.cpp"));
            EXPECT_GT(KOLIBErrorGetLine(), 0);
        } else {
            EXPECT_EQ(got.text.size(), static_cast<size_t>(c.result == 1 ? 0 : c.result));
        }
    }
}

TEST(Base64, BadParametersFailWithTheErrorState) {
    const char data[] = "abc";
    char out[16];
    const struct {
        const char *name;
        const void *data;
        int length;
        char *out;
        int reserved1, reserved2;
    } cases[] = {
        {"null data", nullptr, 3, out, 0, 0}, {"negative length", data, -1, out, 0, 0},
        {"null out", data, 3, nullptr, 0, 0}, {"reserved1", data, 3, out, 1, 0},
        {"reserved2", data, 3, out, 0, -1},
    };
    // Each case spoils one parameter and leaves the others valid, so the failure can come only
    // from that one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KOLIBErrSetEx(0, "", 0);
        // Puts text in the buffer, so the empty string expected below must have been written by
        // the failing call.
        strcpy(out, "?");
        EXPECT_EQ(
            KOLIBBase64SzEncodeFull(c.data, c.length, c.out, sizeof out, c.reserved1, c.reserved2),
            0);
        EXPECT_EQ(KOLIBErrGet(), KOLIB_ERR_BAD_PARAMETER);
        EXPECT_TRUE(std::string(KOLIBErrorGetFile()).ends_with("base64.cpp"));
        if (c.out)
            EXPECT_STREQ(out, "");
    }
}

}  // namespace

// The size text: the unit is chosen by strict comparisons, so a whole 1024
// of a unit stays in the unit below; the text is cut to the buffer.
#include "syslog_support.h"

#include "harness/c_library_reference.h"

#include <cfenv>
#include <climits>
#include <cstring>
#include <random>

namespace {

struct SizeCase {
    int64_t size;
    const char *text;
};

const std::vector<SizeCase> kSizes = {
    {0, "0 Bytes"},
    {1, "1 Bytes"},
    {1024, "1024 Bytes"},
    {1025, "1.00 KB"},
    {1029, "1.00 KB"},  // 1.0048...: rounded, not cut
    {1030, "1.01 KB"},
    {1536, "1.50 KB"},
    {1048575, "1024.00 KB"},
    {1048576, "1024.00 KB"},
    {1048577, "1.00 MB"},
    {1073741823, "1024.00 MB"},
    {1073741824, "1024.00 MB"},
    {1073741825, "1.00 GB"},
    {5LL * 1073741824, "5.00 GB"},
    {INT64_C(1) << 62, "4294967296.00 GB"},
    {INT64_MAX, "8589934592.00 GB"},
    {-1, "-1 Bytes"},
    {-1536, "-1536 Bytes"},
    {INT64_MIN, "-9223372036854775808 Bytes"},
};

TEST(ConvertFileSize, ShowsEachSizeInTheUnitBelowItsNextWholeMultiple) {
    for (const auto &c : kSizes) {
        char buffer[32];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(ConvertFileSize(c.size, buffer, sizeof buffer), 0) << c.size;
        EXPECT_STREQ(buffer, c.text) << "size " << c.size;
    }
}

TEST(ConvertFileSize, ShowsAllSixtyFourBitsSetAsMinusOneByte) {
    char buffer[32] = {};
    const uint64_t allBits = UINT64_MAX;
    EXPECT_EQ(ConvertFileSize(static_cast<int64_t>(allBits), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "-1 Bytes");
}

// Sizes where the rounding to hundredths is decided: exact halves of a
// hundredth (printf rounds them to even), one byte either side, the unit
// boundaries, magnitudes where the double no longer holds every byte, and
// random sizes of every magnitude.
std::vector<int64_t> roundingSizes() {
    std::vector<int64_t> sizes;
    for (const int shift : {10, 20, 30}) {
        const int64_t unit = INT64_C(1) << shift;
        // k/200 of a unit is an exact half of a hundredth when k is odd.
        for (int64_t whole : {INT64_C(1), INT64_C(7), INT64_C(1023), INT64_C(123456789)})
            for (int k = 1; k < 200; k += 2) {
                const int64_t tie = whole * unit + unit * k / 200;
                for (int64_t d = -1; d <= 1; ++d)
                    sizes.push_back(tie + d);
            }
        for (int64_t d = -2; d <= 2; ++d)
            sizes.push_back(unit + d);
    }
    for (int bit = 50; bit < 63; ++bit)
        for (int64_t d = -3; d <= 3; ++d)
            sizes.push_back((INT64_C(1) << bit) + d);
    sizes.push_back(INT64_MAX);
    std::mt19937_64 random(20261222);
    for (int i = 0; i < 200000; ++i) {
        const int bits = 1 + static_cast<int>(random() % 63);
        sizes.push_back(static_cast<int64_t>(random() >> (64 - bits)));
    }
    return sizes;
}

TEST(ConvertFileSize, RoundsEveryMagnitudeAsPrintfDoes) {
    const auto sizes = roundingSizes();
    for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        int mismatches = 0;
        for (const int64_t size : sizes) {
            char buffer[32];
            ConvertFileSize(size, buffer, sizeof buffer);
            if (buffer != harness::printfSizeText(size) && ++mismatches <= 5)
                ADD_FAILURE() << size << ": " << buffer << " instead of "
                              << harness::printfSizeText(size);
        }
        EXPECT_EQ(mismatches, 0);
    }
    std::fesetround(FE_TONEAREST);
}

struct CutCase {
    int64_t size;
    int bufferSize;
    const char *text;
};

TEST(ConvertFileSize, CutsATextThatDoesNotFitAndStillTerminatesIt) {
    const std::vector<CutCase> cases = {
        {1536, 5, "1.50"},         {1536, 8, "1.50 KB"},  // exactly fits
        {1536, 7, "1.50 K"},       {1024, 2, "1"},
        {5LL * 1073741824, 1, ""}, {INT64_MIN, 21, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        char buffer[40];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(ConvertFileSize(c.size, buffer, c.bufferSize), 0);
        EXPECT_STREQ(buffer, c.text) << c.size << " in " << c.bufferSize;
        // Nothing beyond bufferSize is touched.
        EXPECT_EQ(buffer[c.bufferSize], 'X') << c.size << " in " << c.bufferSize;
    }
}

TEST(ConvertFileSize, WritesNothingWithoutRoomOrBuffer) {
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(ConvertFileSize(1536, buffer, 0), 0);
    EXPECT_EQ(ConvertFileSize(1536, buffer, -1), 0);
    EXPECT_EQ(ConvertFileSize(1536, buffer, INT_MIN), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
    EXPECT_EQ(ConvertFileSize(1536, nullptr, 32), 0);
}

}  // namespace

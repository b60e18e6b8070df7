// The size text: the unit is chosen by strict comparisons, so a whole 1024
// of a unit stays in the unit below; the text is cut to the buffer.
#include "syslog_support.h"

#include <climits>
#include <cstring>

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

struct CutCase {
    int64_t size;
    int bufferSize;
    const char *text;
};

TEST(ConvertFileSize, CutsATextThatDoesNotFitAndStillTerminatesIt) {
    const std::vector<CutCase> cases = {
        {1536, 5, "1.50"},
        {1536, 8, "1.50 KB"},  // exactly fits
        {1536, 7, "1.50 K"},
        {1024, 2, "1"},
        {5LL * 1073741824, 1, ""},
        {INT64_MIN, 21, "-9223372036854775808"},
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

} // namespace

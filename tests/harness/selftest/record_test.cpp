/*
 * Checks how records are joined with tabs, up to the largest 64-bit size, and how control bytes
 * are shown.
 */
#include "harness/record.h"

#include <gtest/gtest.h>

namespace {

TEST(Record, JoinsFieldsWithTabs) {
    EXPECT_EQ(harness::tabs({"<4>10.0.0.7", "u1", "e1", "1024", "/a/b", "0"}),
              "<4>10.0.0.7\tu1\te1\t1024\t/a/b\t0");
    EXPECT_EQ(harness::tabs({"", ""}), "\t");
    EXPECT_EQ(
        harness::record(5, "192.0.2.7", "alice", "write", 18446744073709551615ull, "/share/f", 1),
        "<5>192.0.2.7\talice\twrite\t18446744073709551615\t/share/f\t1");
}

TEST(Record, ShowsControlBytes) {
    // The length 6 counts a, tab, b, LF, the byte 1 and one backslash.
    EXPECT_EQ(harness::visible(std::string("a\tb\n\x01\\", 6)), "a\\tb\\n\\x01\\\\");
}

}  // namespace

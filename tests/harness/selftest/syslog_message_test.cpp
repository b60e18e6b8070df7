/*
 * Feeds literal messages to parseSyslog and compares the fields it splits them into, for the RFC
 * 5424 form, the traditional form and malformed input. A test asserts ok before it reads fields,
 * since they mean nothing when parsing failed.
 */
#include "harness/syslog_message.h"

#include <gtest/gtest.h>

namespace {

using harness::parseSyslog;

TEST(ParseSyslog, ReadsTheIetfForm) {
    auto m = parseSyslog(
        "<14>1 2026-12-22T16:04:03+01:00 nas1 SmbGate 4321 - "
        "[event@6876 user=\"a\\\"b\" path=\"/x\\\\y\\]z\" size=\"10\"] alice wrote /x");
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.pri, 14);
    // 14 / 8 = 1 (user) and 14 % 8 = 6 (info).
    EXPECT_EQ(m.facility(), 1);
    EXPECT_EQ(m.severity(), 6);
    EXPECT_EQ(m.version, 1);
    EXPECT_EQ(m.timestamp, "2026-12-22T16:04:03+01:00");
    EXPECT_EQ(m.hostname, "nas1");
    EXPECT_EQ(m.appName, "SmbGate");
    EXPECT_EQ(m.procId, "4321");
    EXPECT_EQ(m.msgId, "-");
    EXPECT_EQ(m.sdId, "event@6876");
    ASSERT_EQ(m.params.size(), 3u);
    EXPECT_EQ(m.param("user"), "a\"b");
    // On the wire the value is /x\\y\]z; each backslash escape gives one character, so /x\y]z
    // remains.
    EXPECT_EQ(m.param("path"), "/x\\y]z");
    EXPECT_EQ(m.param("missing"), std::nullopt);
    // structuredData keeps the escapes as written, unlike the params.
    EXPECT_EQ(m.structuredData, "[event@6876 user=\"a\\\"b\" path=\"/x\\\\y\\]z\" size=\"10\"]");
    EXPECT_EQ(m.message, "alice wrote /x");
    // Exactly the quote, the backslash and the closing bracket get a backslash in front.
    EXPECT_EQ(harness::escapeParamValue("a\"b\\c]"), "a\\\"b\\\\c\\]");
}

TEST(ParseSyslog, ReadsNilStructuredData) {
    auto m = parseSyslog("<14>1 2026-12-22T15:04:03Z h FtpGate - - - text here");
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.structuredData, "-");
    EXPECT_TRUE(m.params.empty());
    EXPECT_EQ(m.procId, "-");
    EXPECT_EQ(m.message, "text here");
}

TEST(ParseSyslog, ReadsTheTraditionalForm) {
    // The colon after the tag ends the header. Those in the timestamp come before it, and the one
    // in "/f: ok" belongs to the message.
    auto m = parseSyslog("<14>2026-12-22T16:04:03+01:00 nas1 WebDesk: bob read /f: ok");
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.version, 0);
    EXPECT_EQ(m.timestamp, "2026-12-22T16:04:03+01:00");
    EXPECT_EQ(m.hostname, "nas1");
    EXPECT_EQ(m.appName, "WebDesk");
    EXPECT_EQ(m.message, "bob read /f: ok");
    auto withPid = parseSyslog("<14>2026-12-22T16:04:03Z h TftpGate[77]: x");
    ASSERT_TRUE(withPid.ok);
    EXPECT_EQ(withPid.appName, "TftpGate");
    EXPECT_EQ(withPid.procId, "77");
}

TEST(ParseSyslog, RejectsMalformedInput) {
    EXPECT_FALSE(parseSyslog("").ok);
    EXPECT_FALSE(parseSyslog("no pri").ok);
    // In order: an element without its closing bracket, a param value without quotes, and a
    // traditional header without the colon after its tag.
    EXPECT_FALSE(parseSyslog("<14>1 ts host app pid - [unterminated x=\"1\"").ok);
    EXPECT_FALSE(parseSyslog("<14>1 ts host app pid - [id x=1] m").ok);
    EXPECT_FALSE(parseSyslog("<14>ts host no colon").ok);
}

}  // namespace

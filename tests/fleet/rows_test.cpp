// What kovaship makes of the collector's lines, and the statement texts that
// kovalog --clickhouse writes: the parts a wrong byte would silently spoil.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "clickhouse_text.h"
#include "event_row.h"

namespace {

using kovaship::exactBytes;
using kovaship::rfc3339Microseconds;

// A micros value counts from the Unix epoch in UTC, and nullopt means the text must be refused.
struct TimeCase {
    const char *text;
    std::optional<int64_t> micros;
};

// The zone offset is subtracted to reach UTC: 18:30 at -05:30 is 24:00 UTC, the first instant of
// 2027, and its fraction .000001 adds 1. The leap day lies 424 days after k2027: 365 for 2027, 31
// for January and 28 for February. The refused texts show that the T, the zone with its colon, and
// digits after a decimal point are required.
TEST(EventRow, Rfc3339TimesInMicroseconds) {
    constexpr int64_t k2027 = 1798761600;  // 2027-01-01T00:00:00Z
    const TimeCase cases[] = {
        {"2027-01-01T00:00:00Z", k2027 * 1000000},
        {"2027-01-01T00:00:00.5Z", k2027 * 1000000 + 500000},
        {"2027-01-01T01:00:00.123456+01:00", k2027 * 1000000 + 123456},
        {"2026-12-31T18:30:00.000001-05:30", k2027 * 1000000 + 1},
        {"2027-01-01T00:00:00.1234567Z", k2027 * 1000000 + 123456},  // beyond µs: cut
        {"1970-01-01T00:00:00Z", 0},
        {"2028-02-29T00:00:00Z", (k2027 + 424 * 86400) * 1000000},
        {"2027-01-01 00:00:00Z", std::nullopt},
        {"2027-01-01T00:00:00", std::nullopt},  // no zone
        {"2027-01-01T00:00:00.Z", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-01-01T00:00:00+0100", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rfc3339Microseconds(c.text), c.micros) << c.text;
}

// A nullopt here means that the text gives no exact count, so the row must not claim one.
struct SizeCase {
    const char *text;
    std::optional<uint64_t> bytes;
};

// A negative figure is read back as the unsigned 64-bit value with the same bits, so
// -9223372036854775808 becomes 2^63. Only the spelling a plain integer print would give is
// accepted, which rules out "012" and "-0". The twenty nines exceed 2^64 - 1 and must give
// nullopt, not a wrapped number.
TEST(EventRow, ByteFigureOnlyWhereTheTextStatesIt) {
    const SizeCase cases[] = {
        {"0 Bytes", 0},
        {"1024 Bytes", 1024},
        {"-1 Bytes", UINT64_MAX},  // 2^64 - 1, printed signed
        {"-9223372036854775808 Bytes", UINT64_C(9223372036854775808)},
        {"1.00 KB", std::nullopt},  // rounded: 1025 to 1029 bytes all show so
        {"1.50 MB", std::nullopt},
        {"NA", std::nullopt},
        {"12 bytes", std::nullopt},
        {"012 Bytes", std::nullopt},
        {"-0 Bytes", std::nullopt},
        {" Bytes", std::nullopt},
        {"1024Bytes", std::nullopt},
        {"99999999999999999999 Bytes", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exactBytes(c.text), c.bytes) << c.text;
}

// The parse throws on malformed JSON and on invalid UTF-8, so each use also proves that eventRow
// wrote a well-formed row.
nlohmann::json rowOf(const std::string &line) {
    return nlohmann::json::parse(kovaship::eventRow(line));
}

TEST(EventRow, AnEventFromTheTemplate) {
    // In these raw literals \" and \n are JSON escapes, not C++ ones, so the decoded path holds a
    // real quote and a real newline.
    const nlohmann::json row = rowOf(
        R"({"received":"2027-01-01T00:00:01.000002+00:00","time":"2027-01-01T01:00:00.5+01:00",)"
        R"("host":"fs07","app":"SmbGate","procid":"4711","eid":"0f1e","ip":"10.0.0.9",)"
        R"("user":"ann","event":"delete","isdir":"File","fsize":"512 Bytes",)"
        R"("path":"/share/a\"b\nc.xlsx","raw":"<14>1 ..."})");
    EXPECT_EQ(row["event_id"], "0f1e");
    EXPECT_EQ(row["host"], "fs07");
    EXPECT_EQ(row["received_usec"], 1798761601000002);
    // 01:00:00.5 at +01:00 is half a second past midnight UTC, hence 1798761600 seconds and 500000
    // microseconds.
    EXPECT_EQ(row["event_usec"], 1798761600500000);
    EXPECT_EQ(row["event_time_text"], "2027-01-01T01:00:00.5+01:00");
    EXPECT_EQ(row["service"], "SmbGate");
    EXPECT_EQ(row["procid"], "4711");
    EXPECT_EQ(row["user"], "ann");
    EXPECT_EQ(row["is_dir"], 0);
    EXPECT_EQ(row["size_text"], "512 Bytes");
    EXPECT_EQ(row["size_bytes"], 512);
    EXPECT_EQ(row["path"], "/share/a\"b\nc.xlsx");
    // The line has no acl key, and the row must say null, not an empty text.
    EXPECT_TRUE(row["acl"].is_null());
    EXPECT_EQ(row["raw"], "<14>1 ...");
    EXPECT_EQ(row["problem"], "");
}

TEST(EventRow, WhatCannotBeTakenIsKeptAndSaid) {
    // A folder: no size; no event id: the raw message's hash, the same
    // for the same message.
    const std::string noId =
        R"({"received":"2027-01-01T00:00:00Z","time":"2027-01-01T00:00:00Z","host":"fs01",)"
        R"("isdir":"Folder","fsize":"NA","raw":"the message"})";
    const nlohmann::json folder = rowOf(noId);
    EXPECT_EQ(folder["is_dir"], 1);
    EXPECT_TRUE(folder["size_bytes"].is_null());
    EXPECT_EQ(folder["event_id"], kovaship::fallbackEventId("the message"));
    // The same line is converted a second time, so an id drawn from a clock or a counter would
    // fail here.
    EXPECT_EQ(folder["event_id"], rowOf(noId)["event_id"]);
    EXPECT_NE(folder["problem"], "");

    // Not JSON: the line is the raw message.
    const nlohmann::json broken = rowOf("{\"host\":");
    EXPECT_EQ(broken["raw"], "{\"host\":");
    EXPECT_NE(broken["problem"], "");

    // A path that is not UTF-8: the event keeps its fields.
    const nlohmann::json bytes = rowOf(
        "{\"received\":\"2027-01-01T00:00:00Z\",\"time\":\"2027-01-01T00:00:00Z\",\"host\":"
        "\"fs02\","
        "\"eid\":\"x\",\"path\":\"/share/\xff\xc3\xa9\xed\xa0\x80.txt\",\"raw\":\"r\"}");
    EXPECT_EQ(bytes["host"], "fs02");
    // \xff gives one replacement character, the valid \xc3\xa9 stays, and the encoded surrogate
    // \xed\xa0\x80 gives three, one for each byte.
    EXPECT_EQ(bytes["path"], "/share/\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt");
    EXPECT_NE(bytes["problem"], "");
}

TEST(ClickHouseText, LiteralsEscapeQuoteAndBackslash) {
    EXPECT_EQ(kovaship::clickhouseLiteral("ann"), "'ann'");
    // Both quotes and the backslash gain a backslash of their own, so the words after the second
    // quote stay inside the literal.
    EXPECT_EQ(kovaship::clickhouseLiteral("o'neil\\x' OR 1=1 --"), "'o\\'neil\\\\x\\' OR 1=1 --'");
    // The explicit length 3 keeps the NUL in the string; built from the bare literal it would be
    // just "a" and nothing would throw.
    EXPECT_THROW(kovaship::clickhouseLiteral(std::string("a\0b", 3)), std::invalid_argument);
}

TEST(ClickHouseText, GlobsAsAnchoredExpressions) {
    // A wildcard becomes (?s:.) so that it also matches a newline, which a path may contain. A ]
    // placed first in a set is a member and gets escaped, [! turns into [^, and a [ that is never
    // closed is a literal character.
    const std::pair<const char *, const char *> cases[] = {
        {"/share/payroll.xlsx", "^/share/payroll\\.xlsx$"},
        {"/share/*", "^/share/(?s:.*)$"},
        {"a?c", "^a(?s:.)c$"},
        {"[abc]x", "^[abc]x$"},
        {"[!a]", "^[^a]$"},
        {"[^a]", "^[^a]$"},
        {"[]a]", "^[\\]a]$"},
        {"[", "^\\[$"},
        {"(x)+{1}|$^", "^\\(x\\)\\+\\{1\\}\\|\\$\\^$"},
    };
    for (const auto &[glob, regex] : cases)
        EXPECT_EQ(kovaship::globRegex(glob), regex) << glob;
}

}  // namespace

// The transfer record as the log daemon receives it: one datagram holding
// "<protocol>ip\tuser\tevent\tsize\tpath\tisDir", no NUL, no newline, every
// value as passed, and the text cut at KOVALOG_MAX_RECORD_BYTES.
#include "core_support.h"

#include <cstdint>
#include <string>

namespace core {
namespace {

struct Event {
    const char *name;
    std::string ip, user, event;
    uint64_t size;
    std::string path;
    int isDir;
    int protocol;
    std::string bytes;  // the datagram, spelled out
};

void PrintTo(const Event &v, std::ostream *os) { *os << v.name; }

// Expected bytes are written out literally rather than formatted, so that a
// wrong conversion in the library cannot hide behind the same one here.
const std::vector<Event> kEvents = {
    {"TheUsualEventIs29Bytes", "10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 4,
     "<4>10.0.0.7\tu1\te1\t1024\t/a/b\t0"},
    {"EmptyTextsGiveAdjacentTabs", "10.0.0.7", "", "", 1024, "", 0, 4,
     "<4>10.0.0.7\t\t\t1024\t\t0"},
    {"TheLargestSizeIsUnsigned", "10.0.0.7", "u1", "e1", UINT64_MAX, "/a/b", 0, 4,
     "<4>10.0.0.7\tu1\te1\t18446744073709551615\t/a/b\t0"},
    {"SizeZero", "10.0.0.7", "u1", "e1", 0, "/a/b", 0, 4, "<4>10.0.0.7\tu1\te1\t0\t/a/b\t0"},
    {"ProtocolZeroAsPassed", "10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 0,
     "<0>10.0.0.7\tu1\te1\t1024\t/a/b\t0"},
    {"NegativeProtocolAsPassed", "10.0.0.7", "u1", "e1", 1024, "/a/b", 0, -1,
     "<-1>10.0.0.7\tu1\te1\t1024\t/a/b\t0"},
    {"ProtocolOutsideTheTableAsPassed", "10.0.0.7", "u1", "e1", 1024, "/a/b", 0, 99,
     "<99>10.0.0.7\tu1\te1\t1024\t/a/b\t0"},
    {"IsDirTwoIsNotReduced", "10.0.0.7", "u1", "e1", 1024, "/a/b", 2, 4,
     "<4>10.0.0.7\tu1\te1\t1024\t/a/b\t2"},
    {"NegativeIsDirAsPassed", "10.0.0.7", "u1", "e1", 1024, "/a/b", -7, 4,
     "<4>10.0.0.7\tu1\te1\t1024\t/a/b\t-7"},
    {"Ipv6AddressAsPassed", "::1", "u1", "e1", 1024, "/a/b", 0, 4, "<4>::1\tu1\te1\t1024\t/a/b\t0"},
    {"MappedAddressIsNotNormalised", "::ffff:10.0.0.7", "u1", "e1", 1024, "/a/b", 1, 6,
     "<6>::ffff:10.0.0.7\tu1\te1\t1024\t/a/b\t1"},
    {"TextsAreCopiedByteForByte", "10.0.0.7", "%s%n\"q\"", "e\t1", 5, "/d\xc3\xa9j\xc3\xa0\n\x01",
     0, 4, "<4>10.0.0.7\t%s%n\"q\"\te\t1\t5\t/d\xc3\xa9j\xc3\xa0\n\x01\t0"},
};

class RecordBytes : public CoreTest, public ::testing::WithParamInterface<Event> {};

TEST_P(RecordBytes, OneDatagramHoldsExactlyTheText) {
    const Event &e = GetParam();
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(KOVALogXferLog(e.ip.c_str(), e.user.c_str(), e.event.c_str(), e.size, e.path.c_str(),
                             e.isDir, e.protocol),
              0)
        << harness::syslogDump();
    auto got = daemon.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(harness::visible(*got), harness::visible(e.bytes));
    EXPECT_EQ(got->size(), e.bytes.size());
    EXPECT_TRUE(daemon.receiveAll(50ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Events, RecordBytes, ::testing::ValuesIn(kEvents),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CoreTest, TheUsualEventIsTwentyNineBytesWithNoTerminator) {
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    auto got = daemon.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 29u);
    EXPECT_EQ(got->back(), '0');
    EXPECT_EQ(got->find('\0'), std::string::npos);
    EXPECT_EQ(got->find('\n'), std::string::npos);
}

// Around the limit: the text that fits is sent whole, one more byte is cut
// off.
constexpr size_t kLimit = KOVALOG_MAX_RECORD_BYTES;

struct Cut {
    const char *name;
    std::string user;
    std::string path;
    int isDir;
    size_t fullLength;  // of the text before the cut
};

void PrintTo(const Cut &v, std::ostream *os) { *os << v.name; }

// "<4>10.0.0.7\t" "\te1\t1024\t" around user, then path, "\t", isDir.
std::string fullText(const Cut &c) {
    return "<4>10.0.0.7\t" + c.user + "\te1\t1024\t" + c.path + "\t" + std::to_string(c.isDir);
}

const std::vector<Cut> kCuts = {
    // 25 bytes besides the path with u1 and isDir 0.
    {"TextOneByteUnderTheLimitIsWhole", "u1", "/" + std::string(kLimit - 27, 'p'), 0, kLimit - 1},
    {"TextAtTheLimitIsWhole", "u1", "/" + std::string(kLimit - 26, 'p'), 0, kLimit},
    {"TextOneByteOverTheLimitLosesIsDir", "u1", "/" + std::string(kLimit - 25, 'p'), 0, kLimit + 1},
    {"LongPathTakesTheLastTabAndIsDir", "u1", "/" + std::string(9000, 'p'), 1, 9026},
    {"CutInsideIsDir", "u1", "/" + std::string(kLimit - 32, 'p'), -123456789, kLimit + 3},
    {"LongUserTakesEveryLaterColumn", std::string(6000, 'u'), "/a/b", 0, 6027},
    // "/" then two-byte characters: 23 bytes, "/", 2547 whole characters and
    // one lead byte make the limit's 5119.
    {"CutInsideAMultiByteCharacter", "u1",
     [] {
         std::string p = "/";
         for (int i = 0; i < 3000; ++i)
             p += "\xc3\xa9";
         return p;
     }(),
     0, 6026},
};

class RecordCut : public CoreTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(RecordCut, TheTextStopsAtTheLimit) {
    const Cut &c = GetParam();
    const std::string full = fullText(c);
    ASSERT_EQ(full.size(), c.fullLength);
    harness::DatagramReceiver daemon(root.daemonSocketPath());
    ASSERT_EQ(KOVALogXferLog("10.0.0.7", c.user.c_str(), "e1", 1024, c.path.c_str(), c.isDir, 4), 0)
        << harness::syslogDump();
    auto got = daemon.receive();
    ASSERT_TRUE(got.has_value());
    const std::string expected = full.substr(0, kLimit);
    EXPECT_EQ(got->size(), expected.size());
    EXPECT_TRUE(*got == expected)
        << "differs from byte "
        << std::mismatch(got->begin(), got->end(), expected.begin(), expected.end()).first -
               got->begin();
}

INSTANTIATE_TEST_SUITE_P(Lengths, RecordCut, ::testing::ValuesIn(kCuts),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core

// What one event becomes: the record on the datagram connection and one
// syslog message on the kept stream connection.
#include "ftp_support.h"
#include "harness/with_peers.h"

#include <cstdint>

namespace ftp {
namespace {

// Sends events through the FTP entry and checks both things each one produces: the datagram is
// compared byte for byte, the syslog message is parsed and its parts are checked. The tests cover
// field formatting, the length limit, reuse of the stream connection, the IETF form and memory
// use. Where a loop sends several events, it takes each record off the daemon before sending the
// next, so a record is always compared with its own event.
class Record : public harness::WithPeers<FtpTest> {};

TEST_F(Record, TheUsualEventIsTwentyNineBytesWithProtocolOne) {
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    auto got = daemon.receive();
    ASSERT_TRUE(got.has_value());
    // 3 bytes for <1>, 8 for the address, 2 + 2 + 4 + 4 + 1 for the other fields and 5 tabs make
    // 29.
    EXPECT_EQ(got->size(), 29u);
    EXPECT_EQ(*got, "<1>10.0.0.7\tu1\te1\t1024\t/a/b\t0") << harness::visible(*got);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

struct Event {
    const char *ip, *user, *event;
    uint64_t size;
    const char *path;
    int isDir;
    std::string expected;
};

TEST_F(Record, FieldsAreWrittenAsPassed) {
    // The values sit at the edges of the formatting. UINT64_MAX would come out as -1 if printed as
    // signed, and isDir values of 2 and -1 show that the number is not reduced to 0 or 1. Empty
    // texts are accepted and leave their tabs side by side, so the record still has six fields.
    const std::vector<Event> cases = {
        // The mapped prefix is kept: this entry does not normalise.
        {"::ffff:10.0.0.7", "u1", "e1", 1024, "/a/b", 0,
         harness::tabs({"<1>::ffff:10.0.0.7", "u1", "e1", "1024", "/a/b", "0"})},
        {"2001:db8::7", "ftpuser", "delete", 0, "/", 1,
         harness::tabs({"<1>2001:db8::7", "ftpuser", "delete", "0", "/", "1"})},
        {"10.0.0.7", "u1", "e1", UINT64_MAX, "/a/b", 0,
         harness::tabs({"<1>10.0.0.7", "u1", "e1", "18446744073709551615", "/a/b", "0"})},
        {"10.0.0.7", "u1", "e1", 1024, "/a/b", 2,
         harness::tabs({"<1>10.0.0.7", "u1", "e1", "1024", "/a/b", "2"})},
        {"10.0.0.7", "u1", "e1", 1024, "/a/b", -1,
         harness::tabs({"<1>10.0.0.7", "u1", "e1", "1024", "/a/b", "-1"})},
        {"10.0.0.7", "", "", 5, "", 0, harness::tabs({"<1>10.0.0.7", "", "", "5", "", "0"})},
    };
    for (const Event &c : cases) {
        SCOPED_TRACE(harness::visible(c.expected));
        EXPECT_EQ(KOVALogFTPXferLog(c.ip, c.user, c.event, c.size, c.path, c.isDir, 0), 0)
            << harness::syslogDump();
        auto got = daemon.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected) << harness::visible(*got);

        auto raw = syslogd.nextMessage();
        ASSERT_TRUE(raw.has_value());
        auto message = harness::parseSyslog(*raw);
        EXPECT_TRUE(message.ok) << message.error;
        EXPECT_EQ(message.appName, "FtpGate");
        EXPECT_NE(message.message.find(std::string("IP: ") + c.ip), std::string::npos)
            << message.message;
    }
}

TEST_F(Record, TooLongATextIsCutToExactlyTheLimit) {
    // The usual event is 25 bytes besides its path.
    constexpr size_t kLimit = KOVALOG_MAX_RECORD_BYTES;
    // The lengths step across the limit: one below, exactly at it, then one and two beyond, where
    // the cut takes first the final 0 and then also the tab before it.
    const std::vector<size_t> wholeLengths = {kLimit - 1, kLimit, kLimit + 1, kLimit + 2, 9000};
    for (size_t whole : wholeLengths) {
        SCOPED_TRACE(whole);
        // The slash is one byte and the other 25 are fixed, hence 26. For a whole of 100, the path
        // is 1 + 74 = 75 bytes and the record 75 + 25 = 100.
        const std::string path = "/" + std::string(whole - 26, 'p');
        const std::string full = harness::record(1, "10.0.0.7", "u1", "e1", 1024, path, 0);
        ASSERT_EQ(full.size(), whole);
        // Cutting is not an error: the call still returns 0, and the event still reaches syslog.
        EXPECT_EQ(KOVALogFTPXferLog("10.0.0.7", "u1", "e1", 1024, path.c_str(), 0, 0), 0);
        auto got = daemon.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), std::min(whole, kLimit));
        // substr returns the full text when it is no longer than kLimit, so one comparison serves
        // the cut and the uncut lengths.
        EXPECT_EQ(*got, full.substr(0, kLimit));
        EXPECT_TRUE(syslogd.nextMessage().has_value());
    }
}

TEST_F(Record, EachEventIsOneMessageOnTheOneKeptStreamConnection) {
    constexpr int kEvents = 20;
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
        ASSERT_EQ(daemon.receive(), kRecord);
    }
    // The messages are left on the stream until all 20 events are sent, so they must be told apart
    // by their framing alone.
    const auto messages = syslogd.allMessages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kEvents));
    for (const auto &raw : messages) {
        auto message = harness::parseSyslog(raw);
        EXPECT_TRUE(message.ok) << message.error;
        EXPECT_EQ(message.appName, "FtpGate");
        EXPECT_EQ(
            message.message,
            "Event: e1, Path: /a/b, File/Folder: File, Size: 1024 Bytes, User: u1, IP: 10.0.0.7");
    }
    // A connection opened per event would give 20 here.
    EXPECT_EQ(syslogd.connectionsAccepted(), 1);
    EXPECT_EQ(syslogd.framingErrors(), 0);
    EXPECT_EQ(daemon.receive(100ms), std::nullopt);
}

TEST_F(Record, TheIetfFormCarriesTheFtpTagToo) {
    root.writeClientConf("server_format=ietf\n");
    ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), kRecord);
    auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw.has_value());
    auto message = harness::parseSyslog(*raw);
    ASSERT_TRUE(message.ok) << message.error;
    // The traditional form has neither a version nor named parameters, so these checks prove which
    // form was sent; the tag is the same in both.
    EXPECT_EQ(message.version, 1);
    EXPECT_EQ(message.appName, "FtpGate");
    EXPECT_EQ(message.param("fname"), "/a/b");
}

TEST_F(Record, AnEventInTheTraditionalFormAllocatesNothing) {
    // The first call opens the connections, the second runs on them.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        harness::resetCounts();
        ASSERT_EQ(logEvent(), 0) << harness::syslogDump();
        // Only calls made by the library are counted, so the strings the test itself builds do not
        // disturb the zero. The counts are reset in each round, which judges the opening call and
        // the later one separately.
        EXPECT_EQ(harness::callCount(Call::Malloc, Caller::Kovalog) +
                      harness::callCount(Call::Calloc, Caller::Kovalog) +
                      harness::callCount(Call::Realloc, Caller::Kovalog),
                  0);
        EXPECT_EQ(harness::liveBlocks(Caller::Kovalog), 0);
        EXPECT_EQ(daemon.receive(), kRecord);
        EXPECT_TRUE(syslogd.nextMessage().has_value());
    }
}

}  // namespace
}  // namespace ftp

// The message that reaches the syslog daemon, byte for byte, in both forms:
// header fields, message text, and the structured-data element with its
// escaped path.
#include "syslog_support.h"

#include <time.h>

#include <cstdlib>

namespace {

using namespace syslogtest;

// Forwards events through the library to a listener the test owns and compares what arrives with
// texts spelled out here. Each test first picks a form by writing the client configuration, then
// calls forward(), which sends, takes the next message, keeps its bytes in raw_ and returns the
// parsed fields. Checks on exact layout use raw_; checks on meaning use the parsed message, whose
// parameter values have their escapes undone. The last two tests leave forward() aside and count
// the library's heap calls through both sending entries.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

class Message : public harness::RootedTest {
protected:
    // Built from root, which the base class constructs first, so the listener exists before a test
    // body sends anything.
    harness::SyslogListener syslogd{root.syslogSocketPath()};

    // The setting is read anew at every event, so a test may switch forms between two sends
    // without any reset.
    void useIetf() { root.writeClientConf("server_format=ietf\n"); }
    void useTraditional() { root.writeClientConf("server_format=bsd\n"); }

    // Sends e with SyslogSend and parses what arrived.
    harness::SyslogMessage forward(const Event &e) {
        // EXPECT rather than ASSERT throughout, because ASSERT returns without a value and cannot
        // be used in a function that returns a message.
        EXPECT_EQ(send(e), 0) << harness::syslogDump();
        const auto raw = syslogd.nextMessage();
        EXPECT_TRUE(raw) << "nothing arrived";
        // An empty message lets the caller's comparisons fail in the ordinary way instead of
        // dereferencing an empty optional.
        if (!raw)
            return {};
        raw_ = *raw;
        auto m = harness::parseSyslog(*raw);
        EXPECT_TRUE(m.ok) << m.error << ": " << harness::visible(*raw);
        return m;
    }

    // The bytes of the latest message that arrived; the next forward() overwrites them, so look at
    // them before sending again.
    std::string raw_;
};

// The text for a default Event, the same in both forms; its size of 2048 shows as 2.00 KB.
// Changing a default in Event means changing this and kElement.
const std::string kText =
    "Event: read, Path: /share/docs/a.txt, File/Folder: File, Size: 2.00 KB, User: alice, "
    "IP: 192.0.2.7";
const std::string kElement =
    "[kovalog@32473 kovatype=\"SmbGate\" ip=\"192.0.2.7\" luser=\"alice\" event=\"read\" "
    "isdir=\"File\" fsize=\"2.00 KB\" fname=\"/share/docs/a.txt\"]";

TEST_F(Message, TraditionalFormCarriesTimeHostTagAndText) {
    useTraditional();
    const auto m = forward(Event{});
    EXPECT_TRUE(std::regex_match(m.timestamp, kTimestamp)) << m.timestamp;
    // 14 is facility 1 times 8 plus severity 6. The time stamp is taken from the message itself,
    // so this line proves the layout around it and the regex above proves its shape.
    EXPECT_EQ(raw_, "<14>" + m.timestamp + " " + hostName() + " SmbGate: " + kText);
    EXPECT_EQ(m.version, 0);
    EXPECT_EQ(m.facility(), 1);
    EXPECT_EQ(m.severity(), 6);
    EXPECT_EQ(m.structuredData, "");
    EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
}

TEST_F(Message, IetfFormCarriesTheElementBeforeTheText) {
    useIetf();
    const auto m = forward(Event{});
    EXPECT_TRUE(std::regex_match(m.timestamp, kTimestamp)) << m.timestamp;
    // The 1 after the priority is the version, and the lone dash after the process id is the empty
    // message id. The library runs inside the test process, hence getpid().
    EXPECT_EQ(raw_, "<14>1 " + m.timestamp + " " + hostName() + " SmbGate " +
                        std::to_string(getpid()) + " - " + kElement + " " + kText);
    EXPECT_EQ(m.sdId, "kovalog@32473");
    const std::vector<std::pair<std::string, std::string>> params = {
        {"kovatype", "SmbGate"},
        {"ip", "192.0.2.7"},
        {"luser", "alice"},
        {"event", "read"},
        {"isdir", "File"},
        {"fsize", "2.00 KB"},
        {"fname", "/share/docs/a.txt"}};
    // Comparing vectors checks the order of the parameters and the absence of extra ones, not just
    // their values.
    EXPECT_EQ(m.params, params);
    EXPECT_TRUE(libraryLog().empty()) << harness::syslogDump();
}

// The time stamp is local time: in a zone away from UTC it differs from the
// UTC clock by the zone's offset, which the writer appends.
TEST_F(Message, TimestampIsLocalTimeToTheSecond) {
    struct Zone {
        const char *tz;
        const char *offset;
    };
    // POSIX zone strings count westward, so their sign is the reverse of the offset shown: -5:30
    // gives +05:30, and 3 gives -03:00.
    for (const auto &zone :
         {Zone{"<+0530>-5:30", "+05:30"}, Zone{"<-03>3", "-03:00"}, Zone{"UTC0", "Z"}}) {
        SCOPED_TRACE(zone.tz);
        setenv("TZ", zone.tz, 1);
        // localtime_r is not required to look at TZ again, so the change is loaded explicitly.
        tzset();
        for (bool ietf : {false, true}) {
            ietf ? useIetf() : useTraditional();
            // The clock may tick during the send, so any second from before to after is accepted.
            const time_t before = time(nullptr);
            const auto m = forward(Event{});
            const time_t after = time(nullptr);
            // 19 is the length of the date and time up to the seconds. It must hold before
            // substr(19), which throws on a shorter string.
            ASSERT_EQ(m.timestamp.size(), 19 + std::strlen(zone.offset)) << m.timestamp;
            EXPECT_EQ(m.timestamp.substr(19), zone.offset);
            bool matched = false;
            for (time_t t = before; t <= after && !matched; ++t) {
                tm local{};
                localtime_r(&t, &local);
                char text[32];
                strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
                matched = m.timestamp.compare(0, 19, text) == 0;
            }
            EXPECT_TRUE(matched) << m.timestamp;
        }
    }
    unsetenv("TZ");
    tzset();
}

TEST_F(Message, TagIsTheProtocolsNameInBothForms) {
    const std::vector<std::pair<int, std::string>> tags = {
        {1, "FtpGate"}, {2, "WebDesk"}, {3, "WebDesk"}, {4, "DavGate"},
        {5, "SmbGate"}, {6, "AfpGate"}, {7, "TftpGate"}};
    for (const auto &[protocol, tag] : tags) {
        SCOPED_TRACE(protocol);
        Event e;
        e.protocol = protocol;
        useTraditional();
        EXPECT_EQ(forward(e).appName, tag);
        // Must come before the IETF send, which replaces raw_.
        EXPECT_NE(raw_.find(" " + tag + ": Event: "), std::string::npos) << raw_;
        useIetf();
        const auto m = forward(e);
        EXPECT_EQ(m.appName, tag);
        EXPECT_EQ(m.param("kovatype"), tag);
    }
}

struct KindCase {
    // Zero means a file; any other value, negative ones included, means a folder, whose size is
    // then ignored.
    int isDir;
    uint64_t size;
    const char *kind;
    const char *sizeText;
};

TEST_F(Message, FileShowsItsSizeTextAndFolderShowsNA) {
    // The unit changes only above 1024: exactly 1024 stays in bytes, while 2048 becomes 2.00 KB.
    const std::vector<KindCase> cases = {
        {0, 2048, "File", "2.00 KB"},
        {0, 0, "File", "0 Bytes"},
        {0, 1024, "File", "1024 Bytes"},
        {0, 5ULL << 30, "File", "5.00 GB"},
        // Sizes from 2^63 up are shown signed.
        {0, 1ULL << 63, "File", "-9223372036854775808 Bytes"},
        {0, UINT64_MAX, "File", "-1 Bytes"},
        {1, 2048, "Folder", "NA"},
        {1, UINT64_MAX, "Folder", "NA"},
        {-1, 0, "Folder", "NA"},
        {42, 5ULL << 30, "Folder", "NA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.isDir) + " " + std::to_string(c.size));
        Event e;
        e.isDir = c.isDir;
        e.size = c.size;
        const std::string text =
            std::string("Event: read, Path: /share/docs/a.txt, File/Folder: ") + c.kind +
            ", Size: " + c.sizeText + ", User: alice, IP: 192.0.2.7";
        useTraditional();
        EXPECT_EQ(forward(e).message, text);
        useIetf();
        const auto m = forward(e);
        EXPECT_EQ(m.message, text);
        EXPECT_EQ(m.param("isdir"), c.kind);
        EXPECT_EQ(m.param("fsize"), c.sizeText);
    }
}

TEST_F(Message, EveryOutsideValueIsEscapedInTheElementAndShownAsItIsInTheText) {
    useIetf();
    Event e;
    e.ip = "2001:db8::1";
    e.user = "DOMAIN\\bob smith";
    // Written unescaped, this would read as event="chmod" followed by forged="1" and the end of
    // the element.
    e.event = "chmod\" forged=\"1]";
    const auto m = forward(e);
    // A quote or bracket in a user or event name must not end the value and
    // forge a parameter or close the element.
    EXPECT_EQ(m.structuredData,
              "[kovalog@32473 kovatype=\"SmbGate\" ip=\"2001:db8::1\" luser=\"DOMAIN\\\\bob "
              "smith\" event=\"chmod\\\" forged=\\\"1\\]\" isdir=\"File\" fsize=\"2.00 KB\" "
              "fname=\"/share/docs/a.txt\"]");
    EXPECT_EQ(m.param("luser"), e.user);
    EXPECT_EQ(m.param("event"), e.event);
    EXPECT_FALSE(m.param("forged").has_value());
    EXPECT_EQ(m.message,
              "Event: chmod\" forged=\"1], Path: /share/docs/a.txt, File/Folder: File, Size: "
              "2.00 KB, User: DOMAIN\\bob smith, IP: 2001:db8::1");
}

struct PathCase {
    const char *name;
    std::string path;
    std::string fname;  // as written in the element
};

TEST_F(Message, PathIsEscapedInTheElementOnlyAndShownAsItIsInTheText) {
    // Only the quote, the backslash and the closing bracket gain a backslash, so those three in a
    // row become six characters. Everything else, line breaks and UTF-8 bytes included, passes
    // unchanged.
    const std::vector<PathCase> cases = {
        {"double quote", R"(/a/"quoted".txt)", R"(/a/\"quoted\".txt)"},
        {"backslash", R"(C:\dir\f)", R"(C:\\dir\\f)"},
        {"closing bracket", "/x]y", R"(/x\]y)"},
        {"opening bracket and equals", "/[a]=b c", R"(/[a\]=b c)"},
        {"all three in a row", R"(/"\])", R"(/\"\\\])"},
        {"escape-like text", R"(/a\"b)", R"(/a\\\"b)"},
        {"format directives", "/%s%n%d", "/%s%n%d"},
        {"newline and tab", "/a\nb\tc", "/a\nb\tc"},
        {"utf-8", "/d\xc3\xa9j\xc3\xa0.txt", "/d\xc3\xa9j\xc3\xa0.txt"},
        {"only the three", R"("\]]]\\"")", R"(\"\\\]\]\]\\\\\"\")"},
        {"empty", "", ""},
    };
    useIetf();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Event e;
        e.path = c.path;
        const auto m = forward(e);
        EXPECT_EQ(m.structuredData,
                  "[kovalog@32473 kovatype=\"SmbGate\" ip=\"192.0.2.7\" luser=\"alice\" "
                  "event=\"read\" isdir=\"File\" fsize=\"2.00 KB\" fname=\"" +
                      c.fname + "\"]");
        EXPECT_EQ(m.param("fname"), c.path);
        // Still seven parameters: nothing in the path was taken for another one.
        EXPECT_EQ(m.params.size(), 7u);
        EXPECT_EQ(m.message, "Event: read, Path: " + c.path +
                                 ", File/Folder: File, Size: 2.00 KB, User: alice, IP: 192.0.2.7");
        // A newline inside a path must not be taken for the end of a message.
        EXPECT_EQ(syslogd.framingErrors(), 0);
    }
}

TEST_F(Message, PathOfOnlyEscapedCharactersDoublesAndTheElementIsComplete) {
    useIetf();
    Event e;
    e.path.clear();
    // Cycles through the three escaped characters, so 700 bytes of path must become 1400 in the
    // element.
    for (int i = 0; i < 700; ++i)
        e.path += "\"\\]"[i % 3];
    const auto m = forward(e);
    const std::string head = "fname=\"";
    const auto start = m.structuredData.find(head);
    ASSERT_NE(start, std::string::npos);
    // fname is the last parameter, so the rest is the escaped path plus the closing quote and
    // bracket, the 2 subtracted below.
    const std::string tail = m.structuredData.substr(start + head.size());
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail.substr(tail.size() - 2), "\"]");
    EXPECT_EQ(tail.size() - 2, 2 * e.path.size());
    EXPECT_EQ(m.param("fname"), e.path);
    EXPECT_EQ(m.params.size(), 7u);
}

// The text holds at most KOVALOG_MAX_MESSAGE_BYTES; the element is sized to
// its content.
TEST_F(Message, LongPathCutsTheTextAtTheLimitWhileTheElementKeepsItWhole) {
    constexpr size_t kLimit = KOVALOG_MAX_MESSAGE_BYTES;
    const std::string before = "Event: read, Path: ";
    const std::string after = ", File/Folder: File, Size: 2.00 KB, User: alice, IP: 192.0.2.7";
    struct CutCase {
        const char *name;
        std::string path;
    };
    // The bytes the text needs besides the path; a path of kLimit - room bytes therefore makes a
    // text of exactly kLimit.
    const size_t room = before.size() + after.size();
    const std::vector<CutCase> cases = {
        {"one short", std::string(kLimit - 1 - room, 'p')},
        {"exactly fits", std::string(kLimit - room, 'p')},
        {"one over", std::string(kLimit + 1 - room, 'p')},
        {"path alone too long", "/" + std::string(3000, 'q')},
        // The cut falls inside a two-byte character.
        {"cut inside a character",
         [] {
             std::string s = "/";
             while (s.size() < 1100)
                 s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Event e;
        e.path = c.path;
        const std::string full = before + c.path + after;
        // The cut counts bytes and takes the end of the whole text, so the trailing fields go
        // before the path does. A text within the limit comes back from substr whole.
        const std::string shown = full.substr(0, kLimit);
        useIetf();
        auto m = forward(e);
        EXPECT_EQ(m.message, shown);
        EXPECT_EQ(m.param("fname"), c.path);
        EXPECT_EQ(m.param("ip"), "192.0.2.7");
        useTraditional();
        m = forward(e);
        EXPECT_EQ(m.message, shown);
    }
}

TEST_F(Message, TraditionalFormUsesNoHeapAtAll) {
    useTraditional();
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    // Reset after the setup, so that only the two sends below are counted.
    harness::resetCounts();
    ASSERT_EQ(send(Event{}), 0);
    ASSERT_EQ(sendByFd(fd, Event{}), 0);
    // Restricted to the library's own calls, since the test's strings may allocate during the same
    // sends.
    for (Call c : {Call::Malloc, Call::Calloc, Call::Realloc})
        EXPECT_EQ(harness::callCount(c, Caller::Kovalog), 0) << harness::callName(c);
    // Shows that both sends delivered, so the zero counts do not come from work left undone.
    EXPECT_EQ(syslogd.allMessages().size(), 2u);
    harness::sys::close(fd);
}

TEST_F(Message, IetfFormUsesExactlyOneBlockAndFreesIt) {
    useIetf();
    const int fd = connectStream(root.syslogSocketPath());
    ASSERT_GE(fd, 0);
    for (bool byFd : {false, true}) {
        SCOPED_TRACE(byFd ? "SyslogSendByFd" : "SyslogSend");
        // Reset for each entry, so the single block is per call and not shared between the two.
        harness::resetCounts();
        ASSERT_EQ(byFd ? sendByFd(fd, Event{}) : send(Event{}), 0);
        // The sum leaves the choice of allocator open but forbids growing: a malloc followed by a
        // realloc would count as two.
        EXPECT_EQ(harness::callCount(Call::Malloc, Caller::Kovalog) +
                      harness::callCount(Call::Calloc, Caller::Kovalog) +
                      harness::callCount(Call::Realloc, Caller::Kovalog),
                  1);
        EXPECT_EQ(harness::callCount(Call::Free, Caller::Kovalog), 1);
        EXPECT_EQ(harness::liveBlocks(), 0);
        ASSERT_TRUE(syslogd.nextMessage());
    }
    harness::sys::close(fd);
}

}  // namespace

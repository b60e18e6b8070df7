// The library's syslog forwarding against a real rsyslogd: what a
// production daemon makes of both forms, of the structured-data element's
// escaping, of a newline inside a path, and of the FTP entry's kept stream
// connection across a daemon restart.
#include "rsyslog_daemon.h"

#include "harness/harness.h"
#include "kovalog.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::Call;
using harness::Caller;
using integration::RsyslogDaemon;
using integration::RsyslogMessage;
using namespace std::chrono_literals;

constexpr size_t kMessageTextMax = KOVALOG_MAX_MESSAGE_BYTES;

// Rebuilds the expected text without calling the library. The caller passes the size already
// formatted, and a folder shows "NA" whatever size it was given.
std::string messageText(const std::string &event, const std::string &path, int isDir,
                        const std::string &sizeText, const std::string &user,
                        const std::string &ip) {
    std::string text = "Event: " + event + ", Path: " + path +
                       ", File/Folder: " + (isDir ? "Folder" : "File") +
                       ", Size: " + (isDir ? "NA" : sizeText) + ", User: " + user + ", IP: " + ip;
    // In the "longpath" case "Event: longpath, Path: " takes 23 bytes, so 1000 bytes of the path
    // remain and the type, size, user and IP are cut off altogether.
    if (text.size() > kMessageTextMax)
        text.resize(kMessageTextMax);
    return text;
}

// A traditional message's MSG keeps the space after "TAG:" at rsyslog.
std::string withoutLeadingSpace(std::string text) {
    // Takes off one space at most, so a second one would still make the comparison fail.
    if (!text.empty() && text[0] == ' ')
        text.erase(0, 1);
    return text;
}

// The buffer starts zeroed and gethostname is given one byte less than its size, so the name ends
// in a null byte even if it was cut to fit.
std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// utc counts only when ok is true. The offset may already be set when parsing then fails on it.
struct ReportedTime {
    bool ok = false;
    time_t utc = 0;
    std::string offset;  // "Z" or "+HH:MM" / "-HH:MM" as rsyslog wrote it
};

// rsyslog's RFC 3339 text: the instant and the offset the sender gave.
ReportedTime parseReportedTime(const std::string &text) {
    ReportedTime t;
    int year, month, day, hour, minute, second, consumed = 0;
    // %n is not counted in sscanf's result, so six means that the date and time were all read. For
    // "2024-05-06T07:08:09.123456+05:30" consumed becomes 19, the index of the dot.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &second, &consumed) != 6)
        return t;
    size_t i = consumed;
    // The fraction is optional and may have any number of digits. It is skipped, as the tests
    // compare whole seconds.
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
    }
    t.offset = text.substr(i);
    long offsetSeconds = 0;
    // "Z" leaves the shift at zero. Anything else must be exactly six characters, which also
    // refuses an empty offset and trailing text that sscanf alone would let pass.
    if (t.offset != "Z") {
        int oh, om;
        char sign;
        if (t.offset.size() != 6 ||
            std::sscanf(t.offset.c_str(), "%c%2d:%2d", &sign, &oh, &om) != 3 ||
            (sign != '+' && sign != '-'))
            return t;
        // "+05:30" gives 19800 and "-03:00" gives -10800; the sign applies to the minutes as well
        // as the hours.
        offsetSeconds = (sign == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    }
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC, so the zone that useZone set for the process has no part in
    // the result. 12:00:00 with +05:30 becomes 06:30:00 UTC.
    t.utc = timegm(&fields) - offsetSeconds;
    t.ok = true;
    return t;
}

// A private rsyslogd on the root's syslog socket, and a log daemon.
class RealSyslog : public harness::RootedTest {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test touches the empty
        // optional.
        if (!RsyslogDaemon::available())
            GTEST_SKIP() << RsyslogDaemon::kBinary << " is not installed (Debian package rsyslog)";
        rsyslog.emplace(root);
        ASSERT_TRUE(rsyslog->start()) << rsyslog->diagnostics();
    }

    // Exactly the messages rsyslog wrote once count of them are there: the
    // daemon is stopped first, so that anything more it accepted (a message
    // forged out of a newline, say) is in the file too.
    std::vector<RsyslogMessage> messagesAfterStop(size_t count) {
        // This read only waits, up to ten seconds, for the expected messages to appear. Its result
        // is not used, since messages could still be on their way to the file.
        auto early = rsyslog->lines(10s, count);
        rsyslog->stop();
        // With the daemon gone the file no longer grows, so no wait is needed and whatever is
        // there is taken.
        auto all = rsyslog->lines(0ms, 0);
        // A function that returns a value cannot use the fatal ASSERT macros. A wrong count is
        // therefore reported but does not stop the test, and callers that index the result check
        // its size again.
        EXPECT_EQ(all.size(), count) << rsyslog->diagnostics();
        for (const auto &m : all)
            EXPECT_TRUE(m.ok) << m.line;
        return all;
    }

    // Sets the local zone of the library's time stamps for this process.
    static void useZone(const char *zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

    // Filled by SetUp once the binary is known to be there, because constructing the daemon
    // already writes its configuration.
    std::optional<RsyslogDaemon> rsyslog;
    // Receives the record that a call sends beside its syslog message. The tests read it after
    // each call, so that the next receive gets the next call's record.
    harness::DatagramReceiver daemon{root.daemonSocketPath()};
};

// ---- Both forms: the header fields and the text -------------------------

struct FormCase {
    const char *name;
    const char *clientConf;  // null: no configuration file
    // POSIX counts hours west of UTC as positive, so the signs look reversed: "KVL+3" must come
    // out as -03:00 and "KVL-5:30" as +05:30.
    const char *zone;        // POSIX TZ
    const char *offset;      // as the time stamp must carry it
    int protocol;
    const char *protocolName;
    // Selects the assertions only; the library takes its form from clientConf. The two must agree
    // in each case.
    bool ietf;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const FormCase &c, std::ostream *out) { *out << c.name; }

class BothForms : public RealSyslog, public ::testing::WithParamInterface<FormCase> {};

// Sends one event under each combination of configuration and zone, then checks the parts common
// to both forms before those that differ.
TEST_P(BothForms, HostTagTimeAndTextParseAtRsyslog) {
    const FormCase &c = GetParam();
    if (c.clientConf != nullptr)
        root.writeClientConf(c.clientConf);
    // Must come before the call, as the library's time stamp is expected to carry this zone's
    // offset.
    useZone(c.zone);

    const time_t before = ::time(nullptr);
    ASSERT_EQ(
        KOVALogXferLog("192.0.2.7", "alice", "download", 1536, "/share/docs/a.txt", 0, c.protocol),
        0)
        << harness::syslogDump();
    const time_t after = ::time(nullptr);
    EXPECT_EQ(daemon.receive(), harness::record(c.protocol, "192.0.2.7", "alice", "download", 1536,
                                                "/share/docs/a.txt", 0));

    auto messages = messagesAfterStop(1);
    // Stops the test before messages[0] is read if nothing arrived.
    ASSERT_EQ(messages.size(), 1u);
    const RsyslogMessage &m = messages[0];
    // 1536 bytes are 1.5 times 1024, hence "1.50 KB".
    const std::string text =
        messageText("download", "/share/docs/a.txt", 0, "1.50 KB", "alice", "192.0.2.7");

    EXPECT_EQ(m.field("hostname"), hostName()) << m.line;
    EXPECT_EQ(m.field("app"), c.protocolName) << m.line;
    ReportedTime t = parseReportedTime(m.field("time"));
    ASSERT_TRUE(t.ok) << m.line;
    EXPECT_EQ(t.offset, c.offset) << m.line;
    // The wall clock of the call, read back through the offset; the
    // window only absorbs the seconds the call and the daemon take.
    EXPECT_GE(t.utc, before - 5) << m.line;
    EXPECT_LE(t.utc, after + 5) << m.line;

    // The IETF form carries the process id, the element's parameters and a text without a leading
    // space.
    if (c.ietf) {
        EXPECT_EQ(m.field("msg"), text) << m.line;
        EXPECT_EQ(m.field("procid"), std::to_string(::getpid())) << m.line;
        EXPECT_EQ(m.field("kovatype"), c.protocolName) << m.line;
        EXPECT_EQ(m.field("fname"), "/share/docs/a.txt") << m.line;
    } else {
        // In the traditional form the tag keeps its colon, the structured data is the "-" that
        // stands for none, and the element's fields are therefore empty.
        EXPECT_EQ(withoutLeadingSpace(m.field("msg")), text) << m.line;
        EXPECT_EQ(m.field("tag"), std::string(c.protocolName) + ":") << m.line;
        EXPECT_EQ(m.field("sd"), "-") << m.line;
        EXPECT_EQ(m.field("kovatype"), "") << m.line;
    }
}

// "ietf-like" shows that a value which merely begins with "ietf" still gives the traditional form.
// The case names become part of the test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Forms, BothForms,
    ::testing::Values(FormCase{"TraditionalWestOfUtc", nullptr, "KVL+3", "-03:00", 5, "SmbGate",
                               false},
                      FormCase{"TraditionalHalfHourZone", "server_format=ietf-like\n", "KVL-5:30",
                               "+05:30", 7, "TftpGate", false},
                      FormCase{"IetfHalfHourZone", "server_format=ietf\n", "KVL-5:30", "+05:30", 4,
                               "DavGate", true},
                      FormCase{"IetfUtc", "server_format=ietf\n", "UTC0", "Z", 3, "WebDesk", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- IETF form: every element parameter comes back exact ----------------

struct ElementCase {
    // isDir and size are what the call is given; isdir and fsize are the texts expected back for
    // them.
    const char *event;  // unique: the key to find the message again
    std::string ip;
    std::string user;
    uint64_t size;
    std::string path;
    int isDir;
    const char *isdir;
    const char *fsize;
};

// Sends values that are awkward to carry in structured data and expects rsyslog to return each one
// byte for byte, both as a parameter and inside the text.
TEST_F(RealSyslog, IetfElementParametersComeBackUnescapedAndWhole) {
    root.writeClientConf("server_format=ietf\n");
    // The "escaped" paths contain the quote, backslash and closing bracket, the three characters
    // that RFC 5424 requires to be escaped in a parameter value. 1024 is still shown in bytes,
    // while 3 * 1048576 gives "3.00 MB" and 5 << 30 gives "5.00 GB". The UTF-8 literal is split
    // before "e.txt" because the compiler would otherwise take the "e" as another digit of the hex
    // escape.
    const std::vector<ElementCase> cases = {
        {"plain", "10.0.0.7", "u1", 1024, "/a/b", 0, "File", "1024 Bytes"},
        {"folder", "10.0.0.7", "u1", 4096, "/share/dir", 1, "Folder", "NA"},
        {"ipv6", "2001:db8::7", "bob", 3 * 1048576ull, "/v6/file", 0, "File", "3.00 MB"},
        {"escaped", "10.0.0.8", "u2", 5ull << 30, "/share/he said \"hi\"\\back]slash", 0, "File",
         "5.00 GB"},
        {"onlyescaped", "10.0.0.9", "u3", 0, "\"\\]", 0, "File", "0 Bytes"},
        {"newline", "10.0.0.10", "u4", 1, "/share/two\nlines.txt", 0, "File", "1 Bytes"},
        {"utf8", "10.0.0.11", "j\xc3\xbcrgen", 2,
         "/share/gr\xc3\xbc\xc3\x9f"
         "e.txt",
         0, "File", "2 Bytes"},
        // The text is cut at the limit; the element still holds it all.
        {"longpath", "10.0.0.12", "u5", 7, "/long/" + std::string(1500, 'p') + "]\"", 0, "File",
         "7 Bytes"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(KOVALogXferLog(c.ip.c_str(), c.user.c_str(), c.event, c.size, c.path.c_str(),
                                 c.isDir, 1),
                  0)
            << c.event << harness::syslogDump();
        EXPECT_EQ(daemon.receive(),
                  harness::record(1, c.ip, c.user, c.event, c.size, c.path, c.isDir))
            << c.event;
    }

    // One line per event: the newline did not forge a second message.
    auto messages = messagesAfterStop(cases.size());
    // Messages are found by event and not by position, so this test asserts nothing about their
    // order.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        const RsyslogMessage *found = nullptr;
        for (const auto &m : messages)
            if (m.field("event") == c.event)
                found = &m;
        ASSERT_NE(found, nullptr) << rsyslog->diagnostics();
        const RsyslogMessage &m = *found;
        EXPECT_EQ(m.field("app"), "FtpGate") << m.line;
        EXPECT_EQ(m.field("kovatype"), "FtpGate") << m.line;
        EXPECT_EQ(m.field("ip"), c.ip) << m.line;
        EXPECT_EQ(m.field("luser"), c.user) << m.line;
        EXPECT_EQ(m.field("isdir"), c.isdir) << m.line;
        EXPECT_EQ(m.field("fsize"), c.fsize) << m.line;
        EXPECT_EQ(m.field("fname"), c.path) << harness::visible(m.line);
        // The text is expected with the path unescaped, so the "newline" case must hold a real
        // line break here too.
        EXPECT_EQ(m.field("msg"), messageText(c.event, c.path, c.isDir, c.fsize, c.user, c.ip))
            << harness::visible(m.line);
    }
}

// ---- Traditional form: no element, text as passed ------------------------

TEST_F(RealSyslog, TraditionalKeepsHostTagAndRawTextWithANewlineInOneMessage) {
    // A second value, besides "ietf-like" and no file at all, that selects the traditional form.
    root.writeClientConf("server_format=rfc3164\n");
    struct Case {
        const char *event;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"plain", "/a/b"},
        {"quoted", "/he said \"hi\"\\back]slash"},
        {"newline", "/two\nlines"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(KOVALogXferLog("10.0.0.7", "u1", c.event, 1024, c.path.c_str(), 0, 6), 0)
            << harness::syslogDump();
        EXPECT_EQ(daemon.receive(), harness::record(6, "10.0.0.7", "u1", c.event, 1024, c.path, 0));
    }

    auto messages = messagesAfterStop(cases.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        const std::string text = messageText(c.event, c.path, 0, "1024 Bytes", "u1", "10.0.0.7");
        // This form has no event parameter to search by, so the whole text is the key. Exactly one
        // match per case shows that no message was lost, split or repeated.
        int matches = 0;
        for (const auto &m : messages) {
            if (withoutLeadingSpace(m.field("msg")) != text)
                continue;
            ++matches;
            EXPECT_EQ(m.field("hostname"), hostName()) << m.line;
            EXPECT_EQ(m.field("tag"), "AfpGate:") << m.line;
            EXPECT_EQ(m.field("app"), "AfpGate") << m.line;
            EXPECT_EQ(m.field("fname"), "") << m.line;
        }
        EXPECT_EQ(matches, 1) << harness::visible(rsyslog->diagnostics());
    }
}

// ---- FTP: the kept stream connection -------------------------------------

int ftpEvent(const char *event) {
    return KOVALogFTPXferLog("10.0.0.7", "ftpuser", event, 2048, "/pub/file.bin", 0, 0);
}
// The FTP entry takes no protocol number; its record is expected under protocol 1, whose syslog
// name is "FtpGate".
std::string ftpRecord(const char *event) {
    return harness::record(1, "10.0.0.7", "ftpuser", event, 2048, "/pub/file.bin", 0);
}

TEST_F(RealSyslog, FtpEventsTravelTheOneKeptConnection) {
    root.writeClientConf("server_format=ietf\n");
    // With null values and a last argument of 1 the call opens the connections without logging an
    // event: the first record read below belongs to "retr", and the connect count taken next must
    // not grow.
    ASSERT_EQ(KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1), 0)
        << harness::syslogDump();
    const long opened = harness::callCount(Call::Connect, Caller::Kovalog);
    const std::vector<const char *> events = {"retr", "stor", "dele"};
    for (const char *event : events) {
        ASSERT_EQ(ftpEvent(event), 0) << harness::syslogDump();
        EXPECT_EQ(daemon.receive(), ftpRecord(event));
    }
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), opened);

    // One connection: rsyslog reads the messages in the order written.
    auto messages = messagesAfterStop(events.size());
    ASSERT_EQ(messages.size(), events.size());
    // Unlike the lookup by event above, the index is compared here, so a message out of order
    // fails the test.
    for (size_t i = 0; i < events.size(); ++i) {
        const RsyslogMessage &m = messages[i];
        EXPECT_EQ(m.field("event"), events[i]) << m.line;
        EXPECT_EQ(m.field("app"), "FtpGate") << m.line;
        EXPECT_EQ(m.field("hostname"), hostName()) << m.line;
        EXPECT_EQ(m.field("fname"), "/pub/file.bin") << m.line;
        EXPECT_EQ(m.field("fsize"), "2.00 KB") << m.line;
        EXPECT_EQ(m.field("msg"),
                  messageText(events[i], "/pub/file.bin", 0, "2.00 KB", "ftpuser", "10.0.0.7"))
            << m.line;
    }
    // Counts over the whole test, so an error logged by the opening call would show as well.
    EXPECT_EQ(harness::countMessages(LOG_ERR), 0) << harness::syslogDump();
}

TEST_F(RealSyslog, FtpOversizeMessageStaysOneAndTheNextOneParses) {
    root.writeClientConf("server_format=ietf\n");
    // Past rsyslog's 8096-byte limit: the element alone holds the path.
    const std::string longPath = "/pub/" + std::string(9000, 'x');
    // The call must succeed although the message is longer than the peer accepts.
    ASSERT_EQ(KOVALogFTPXferLog("10.0.0.7", "ftpuser", "huge", 1, longPath.c_str(), 0, 0), 0)
        << harness::syslogDump();
    // Takes the record of "huge" off the socket, so that the next receive gets the one of "after".
    ASSERT_TRUE(daemon.receive().has_value());
    ASSERT_EQ(ftpEvent("after"), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), ftpRecord("after"));
    auto messages = messagesAfterStop(2);
    // Two messages in all: the rest of the long path did not turn up as a message of its own.
    ASSERT_EQ(messages.size(), 2u);
    // Looks in the message as received, so the check does not depend on rsyslog having parsed an
    // element that exceeds its limit.
    EXPECT_NE(messages[0].field("rawmsg").find("event=\"huge\""), std::string::npos)
        << messages[0].line.substr(0, 300);
    EXPECT_EQ(messages[1].field("event"), "after") << messages[1].line;
    EXPECT_EQ(messages[1].field("fname"), "/pub/file.bin") << messages[1].line;
}

TEST_F(RealSyslog, FtpOpensOnlyTheStreamConnectionOnceRsyslogIsUp) {
    root.writeClientConf("server_format=ietf\n");
    // SetUp started the daemon, so it is stopped before the first FTP call to leave the socket
    // without a listener.
    rsyslog->stop();
    // The FTP service up before the syslog daemon: nobody listens yet.
    EXPECT_EQ(ftpEvent("early"), -1);
    EXPECT_TRUE(harness::hasMessage(LOG_ERR, "Error connecting to target server: "))
        << harness::syslogDump();
    // The failed connection ends the call before its record is sent, so the log daemon gets
    // nothing either.
    EXPECT_FALSE(daemon.receive(200ms).has_value());

    ASSERT_TRUE(rsyslog->start()) << rsyslog->diagnostics();
    harness::resetCounts();
    EXPECT_EQ(ftpEvent("late"), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), ftpRecord("late"));
    // One connect and not two: the datagram connection opened by the failed call was kept, and
    // only the stream was still to be opened.
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);
    auto messages = messagesAfterStop(1);
    // "early" is not forwarded later; only "late" is in the file.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].field("event"), "late") << messages[0].line;
}

// A type that a signal handler may write. It must still be zero at the end of the test that
// installs the handler.
volatile sig_atomic_t hostSigpipes = 0;
void hostSigpipeHandler(int) { hostSigpipes = hostSigpipes + 1; }

TEST_F(RealSyslog, FtpReconnectsToARestartedRsyslogAfterLosingOneForwarding) {
    root.writeClientConf("server_format=ietf\n");
    struct sigaction host {};
    host.sa_handler = hostSigpipeHandler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &host, nullptr), 0);

    ASSERT_EQ(ftpEvent("before"), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), ftpRecord("before"));
    auto first = rsyslog->lines(10s, 1);
    ASSERT_EQ(first.size(), 1u) << rsyslog->diagnostics();
    EXPECT_EQ(first[0].field("event"), "before");

    ASSERT_TRUE(rsyslog->restart()) << rsyslog->diagnostics();

    // The kept connection's peer is gone: the write raises SIGPIPE and fails
    // with EPIPE, the library takes the signal and drops the stream, this
    // forwarding is lost.
    harness::clearSyslog();
    EXPECT_EQ(ftpEvent("broken"), 0);
    EXPECT_EQ(daemon.receive(), ftpRecord("broken"));
    EXPECT_TRUE(harness::hasMessage(LOG_ERR, "Fail to write socket")) << harness::syslogDump();

    // The next call opens the stream anew (the datagram connection stayed),
    // the one after keeps it.
    harness::resetCounts();
    EXPECT_EQ(ftpEvent("reconnected"), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), ftpRecord("reconnected"));
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);
    EXPECT_EQ(ftpEvent("kept"), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), ftpRecord("kept"));
    EXPECT_EQ(harness::callCount(Call::Connect, Caller::Kovalog), 1);

    // Both daemons wrote the one output file, in turn.
    auto messages = messagesAfterStop(3);
    std::vector<std::string> events;
    for (const auto &m : messages)
        events.push_back(m.field("event"));
    EXPECT_EQ(events, (std::vector<std::string>{"before", "reconnected", "kept"}))
        << rsyslog->diagnostics();

    EXPECT_EQ(hostSigpipes, 0);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &hostSigpipeHandler);
}

}  // namespace

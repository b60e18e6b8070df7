// The shipped rsyslog configuration, end to end: the library writes to a
// local rsyslogd (conf/rsyslog/kovalog-local.conf), which relays over TCP
// with octet-counted RFC 5424 frames to a second rsyslogd, the collector
// (conf/rsyslog/kovalog-collector.conf). Both run unprivileged on loopback,
// with the configurations' machine paths rewritten into the test's root.
#include "rsyslog_daemon.h"  // parseFlatJsonObject, from the integration tests
#include "rsyslog_process.h"

#include "harness/event_model.h"
#include "harness/harness.h"
#include "kovalog.h"

#include <iconv.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

using relay::RsyslogProcess;
using namespace std::chrono_literals;

std::string shipped(const std::string &name) {
    return relay::readFile(std::string(KOVALOG_RSYSLOG_CONF_DIR) + "/" + name);
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

struct Event : harness::Event {
    std::string tag;
    std::string sizeText;        // as the message shows it
    std::string shownPath = {};  // in the JSON, when not the path (bytes not UTF-8)
};

std::string messageText(const Event &e, const std::string &path) {
    return harness::messageText(e, path, e.sizeText);
}

bool isUtf8(const std::string &text) {
    iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string in = text;
    std::vector<char> out(4 * text.size() + 4);
    char *from = in.data(), *to = out.data();
    size_t left = in.size(), room = out.size();
    const bool ok = iconv(converter, &from, &left, &to, &room) != static_cast<size_t>(-1);
    iconv_close(converter);
    return ok && left == 0;
}

// The largest message the library sends for an event whose texts fit in a
// whole record (any path up to PATH_MAX with a user and an event name does):
// the header (time stamp with its offset, a host name of at most 255 bytes,
// the tag, the pid), the element (its own 160 bytes and the texts, each
// byte at most doubled by its escape), the text.
constexpr size_t kLargestMessage = sizeof "<14>1 2026-12-24T10:00:00+01:00 " + 255 +
                                   sizeof " TftpGate 2147483647 - " + 160 +
                                   2 * KOVALOG_MAX_RECORD_BYTES + 1 + KOVALOG_MAX_MESSAGE_BYTES;
// The collector's JSON object of such an event: the message's text, its
// element and each parameter, each byte at most six in JSON (\u00XX).
constexpr size_t kLargestEventJson = 6 * (kLargestMessage + KOVALOG_MAX_RECORD_BYTES);

// A configuration's global(maxMessageSize="N[k]"), or 0.
size_t maxMessageSize(const std::string &conf) {
    const std::string key = "maxMessageSize=\"";
    const size_t at = conf.find(key);
    if (at == std::string::npos)
        return 0;
    size_t end = 0;
    const size_t number = std::stoul(conf.substr(at + key.size()), &end);
    return conf[at + key.size() + end] == 'k' ? number * 1024 : number;
}

class Relay : public harness::RootedTest {
protected:
    void SetUp() override {
        if (!RsyslogProcess::available())
            GTEST_SKIP() << RsyslogProcess::kBinary << " is not installed (Debian package rsyslog)";
        output = root.under("/collector");
        // Ports found free, again on others while another process took one
        // before the collector bound it.
        for (int attempt = 1;; ++attempt) {
            startCollector();
            if (HasFatalFailure())
                return;
            if (collector && relay::listensOnLoopback(collector->pid(), port) &&
                relay::listensOnLoopback(collector->pid(), eventsPort))
                break;
            ASSERT_LT(attempt, 5) << "the collector's ports were taken each time\n"
                                  << (collector ? collector->diagnostics() : "");
            collector.reset();
        }

        std::string localConf = shipped("kovalog-local.conf");
        ASSERT_FALSE(localConf.empty()) << "no shipped local configuration";
        ASSERT_TRUE(relay::replaceAll(localConf, "path=\"/var/run/syslog\"",
                                      "path=\"" + root.syslogSocketPath() + "\""));
        ASSERT_TRUE(
            relay::replaceAll(localConf, "target=\"collector.example.net\" port=\"514\"",
                              "target=\"127.0.0.1\" port=\"" + std::to_string(port) + "\""));
        const std::string localDirectory = root.under("/local");
        local.emplace(localDirectory, workDirectory(localDirectory) + localConf);
        const std::string socket = root.syslogSocketPath();
        ASSERT_TRUE(local->start([socket] { return relay::connectsUnix(socket); }))
            << local->diagnostics();
    }

    // The collector on two ports found free: the relay's and its own
    // loopback hop's (the JSON events). None when the same port was found
    // twice.
    void startCollector() {
        port = relay::freeLoopbackPort();
        eventsPort = relay::freeLoopbackPort();
        ASSERT_GT(port, 0);
        ASSERT_GT(eventsPort, 0);
        if (eventsPort == port)
            return;
        std::string collectorConf = shipped("kovalog-collector.conf");
        ASSERT_FALSE(collectorConf.empty()) << "no shipped collector configuration";
        ASSERT_TRUE(relay::replaceAll(collectorConf, "/var/log/kovalog/", output + "/"));
        ASSERT_TRUE(relay::replaceAll(
            collectorConf, "input(type=\"imtcp\" port=\"514\"",
            "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\""));
        ASSERT_TRUE(relay::replaceAll(collectorConf, "port=\"10514\"",
                                      "port=\"" + std::to_string(eventsPort) + "\""));
        collector.emplace(output, workDirectory(output) + collectorConf);
        // Ready once both take connections, or once it says it could not
        // listen on one: a socket of another process holds that port (one
        // that does not listen refuses the connects), and it runs on
        // without that listener. Its log is kept across attempts: only what
        // this one adds counts.
        const int p = port, e = eventsPort;
        const std::string log = output + "/rsyslogd.log";
        const size_t earlier = harness::readFile(log).size();
        ASSERT_TRUE(collector->start([p, e, log, earlier] {
            return (relay::connectsLoopback(p) && relay::connectsLoopback(e)) ||
                   harness::readFile(log).find("Could not create tcp listener", earlier) !=
                       std::string::npos;
        })) << collector->diagnostics();
    }

    static std::string workDirectory(const std::string &directory) {
        return "global(workDirectory=\"" + directory + "\")\n";
    }

    void send(const std::vector<Event> &events) {
        for (const Event &e : events)
            ASSERT_EQ(KOVALogXferLog(e.ip.c_str(), e.user.c_str(), e.event.c_str(), e.size,
                                     e.path.c_str(), e.isDir, e.protocol),
                      0)
                << harness::syslogDump();
    }

    // The collector's events once count of them arrived; both daemons are
    // stopped first (the local one flushes its queue), so that anything
    // more (a message split in two) is in the file too.
    std::vector<std::map<std::string, std::string>> collected(size_t count) {
        const std::string path = output + "/events.json";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = relay::readFile(path);
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        local->stop();
        collector->stop();
        std::vector<std::map<std::string, std::string>> events;
        const std::string text = relay::readFile(path);
        size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            std::map<std::string, std::string> fields;
            const std::string line = text.substr(start, end - start);
            EXPECT_TRUE(isUtf8(line)) << harness::visible(line);
            EXPECT_TRUE(integration::parseFlatJsonObject(line, fields)) << line;
            events.push_back(std::move(fields));
            start = end + 1;
        }
        EXPECT_EQ(events.size(), count) << text << local->diagnostics() << collector->diagnostics();
        return events;
    }

    // The arrived event of e's user (each event has its own): the messages
    // come on a connection each, and rsyslog need not keep their order. The
    // user is in the element, and in the text unless a long path cut it.
    static std::map<std::string, std::string> arrivedOf(
        const std::vector<std::map<std::string, std::string>> &arrived, const Event &e) {
        for (const auto &fields : arrived) {
            auto msg = fields.find("msg"), luser = fields.find("luser");
            if ((luser != fields.end() && luser->second == e.user) ||
                (msg != fields.end() &&
                 msg->second.find(", User: " + e.user + ",") != std::string::npos))
                return fields;
        }
        ADD_FAILURE() << "no event of " << e.user << " arrived";
        return {};
    }

    // RFC 5424 events (each of its own user): at the collector, one each,
    // every header field and structured-data parameter as sent.
    void sendAndExpectEveryParameterExact(const std::vector<Event> &events) {
        send(events);
        const auto arrived = collected(events.size());
        ASSERT_EQ(arrived.size(), events.size());
        for (const Event &e : events) {
            auto fields = arrivedOf(arrived, e);
            SCOPED_TRACE(harness::visible(e.path));
            EXPECT_EQ(fields["kovatype"], e.tag);
            EXPECT_EQ(fields["ip"], e.ip);
            EXPECT_EQ(fields["luser"], e.user);
            EXPECT_EQ(fields["event"], e.event);
            EXPECT_EQ(fields["isdir"], harness::kindText(e));
            EXPECT_EQ(fields["fsize"], harness::shownSize(e, e.sizeText));
            const std::string &shown = e.shownPath.empty() ? e.path : e.shownPath;
            EXPECT_EQ(harness::visible(fields["fname"]), harness::visible(shown));
            EXPECT_EQ(fields["hostname"], hostName());
            EXPECT_EQ(fields["app"], e.tag);
            EXPECT_EQ(fields["procid"], std::to_string(::getpid()));
            EXPECT_EQ(harness::visible(fields["msg"]), harness::visible(messageText(e, shown)));
            EXPECT_EQ(fields["sd"].rfind("[kovalog@32473 ", 0), 0u) << fields["sd"];
        }
    }

    int port = -1;
    int eventsPort = -1;
    std::string output;
    harness::DatagramReceiver daemon{root.daemonSocketPath(), /*drain=*/true};
    std::optional<RsyslogProcess> collector;
    std::optional<RsyslogProcess> local;
};

// A path with every byte that the element escapes, a newline, and UTF-8.
const std::string kAwkwardPath =
    "/share/a \"quoted\" name\\with\\backslashes]and]brackets\nsecond line/"
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81.txt";

TEST_F(Relay, EveryStructuredDataParameterArrivesAtTheCollectorExact) {
    root.writeClientConf("server_format=ietf\n");
    const std::vector<Event> events = {
        {"192.0.2.7", "alice", "upload", 2048, kAwkwardPath, 0, 4, "DavGate", "2.00 KB"},
        {"2001:db8::15", "bob", "delete", 0, "/share/projects]", 1, 5, "SmbGate", ""},
        {"198.51.100.23", "carol", "download", 5368709120ULL, "/pub/\\\"]\\", 0, 1, "FtpGate",
         "5.00 GB"},
    };
    sendAndExpectEveryParameterExact(events);
    // The collector's message file keeps the element as it was sent.
    const std::string messages = relay::readFile(output + "/messages.log");
    EXPECT_NE(messages.find("fname=\"/pub/\\\\\\\"\\]\\\\\"]"), std::string::npos) << messages;
}

TEST_F(Relay, BothDaemonsTakeTheLargestMessageOfTheLibrary) {
    EXPECT_GT(maxMessageSize(shipped("kovalog-local.conf")), kLargestMessage);
    EXPECT_GT(maxMessageSize(shipped("kovalog-collector.conf")), kLargestEventJson);
}

// Escaping doubles each ']': a 4 KB path of them makes a message over
// rsyslog's default limit, and one that fills a whole record nearly three
// times that.
TEST_F(Relay, AnEventOfALongPathOfBracketsArrivesWhole) {
    root.writeClientConf("server_format=ietf\n");
    // "<1>192.0.2.7\tbig\tupload\t1\t" + path + "\t0": a record of 5118 bytes.
    const std::string longest = "/" + std::string(5089, ']');
    const std::vector<Event> events = {
        {"192.0.2.7", "four", "upload", 1, "/" + std::string(4095, ']'), 0, 1, "FtpGate",
         "1 Bytes"},
        {"192.0.2.7", "big", "upload", 1, longest, 0, 1, "FtpGate", "1 Bytes"},
    };
    sendAndExpectEveryParameterExact(events);
    const std::string messages = relay::readFile(output + "/messages.log");
    std::string escaped;
    for (const char c : longest)
        escaped += c == ']' ? "\\]" : std::string(1, c);
    EXPECT_NE(messages.find("fname=\"" + escaped + "\"]"), std::string::npos);
}

// Bytes that are not UTF-8 (a path is bytes): the collector's JSON stays
// valid, each such byte a "?", every other parameter exact; the message
// file keeps the bytes as they came.
TEST_F(Relay, APathThatIsNotUtf8KeepsTheJsonValid) {
    root.writeClientConf("server_format=ietf\n");
    const std::string path = "/d/\xff\xfe/caf\xe9.txt \xc0\x80 \xed\xa0\x80 caf\xc3\xa9";
    const std::vector<Event> events = {
        {"192.0.2.7", "latin", "upload", 10, path, 0, 5, "SmbGate", "10 Bytes",
         "/d/?"
         "?/caf?.txt ?"
         "? ?"
         "?? caf\xc3\xa9"},
    };
    sendAndExpectEveryParameterExact(events);
    const std::string messages = relay::readFile(output + "/messages.log");
    EXPECT_NE(messages.find("fname=\"" + path + "\"]"), std::string::npos)
        << harness::visible(messages);
    EXPECT_NE(messages.find("Path: " + path + ", "), std::string::npos);
}

// A path that holds a whole RFC 5424 line after a newline (or a carriage
// return): at the collector still one event, on one line of each file, with
// every structured-data parameter as sent.
TEST_F(Relay, AFieldCannotForgeALineAtTheCollector) {
    root.writeClientConf("server_format=ietf\n");
    const std::string forged =
        "<13>1 2026-12-24T10:00:00+00:00 nas SmbGate 1 - [kovalog@32473 kovatype=\"SmbGate\" "
        "ip=\"10.9.9.9\" luser=\"admin\" event=\"delete\" isdir=\"File\" fsize=\"1 Bytes\" "
        "fname=\"/share/payroll.xlsx\"] admin deleted /share/payroll.xlsx from 10.9.9.9";
    const std::vector<Event> events = {
        {"192.0.2.7", "newline", "upload", 10, "/share/a.txt\n" + forged, 0, 5, "SmbGate",
         "10 Bytes"},
        {"192.0.2.8", "return", "upload", 20, "/share/b.txt\r" + forged, 0, 5, "SmbGate",
         "20 Bytes"},
    };
    sendAndExpectEveryParameterExact(events);
    // One line per event in the message file too, none of them the forged
    // one; the control characters escaped.
    const std::string messages = relay::readFile(output + "/messages.log");
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = messages.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(messages.substr(start, end - start));
    ASSERT_EQ(lines.size(), events.size()) << messages;
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << harness::visible(line);
        EXPECT_EQ(line.rfind("<13>1 2026-12-24T10:00:00", 0), std::string::npos) << line;
    }
    EXPECT_NE(messages.find("/share/a.txt#010<13>1 "), std::string::npos) << messages;
    EXPECT_NE(messages.find("/share/b.txt#013<13>1 "), std::string::npos) << messages;
}

TEST_F(Relay, TraditionalEventsKeepHostTagAndTextAtTheCollector) {
    root.removeClientConf();
    const std::vector<Event> events = {
        {"192.0.2.7", "alice", "upload", 2048, "/dav/report.pdf", 0, 4, "DavGate", "2.00 KB"},
        {"203.0.113.9", "dave", "mkdir", 0, "/home/dave/caf\xC3\xA9", 1, 3, "WebDesk", ""},
        {"192.0.2.50", "tftp", "write", 1536, "/tftpboot/a b", 0, 7, "TftpGate", "1.50 KB"},
    };
    send(events);
    const auto arrived = collected(events.size());
    ASSERT_EQ(arrived.size(), events.size());
    for (const Event &e : events) {
        auto fields = arrivedOf(arrived, e);
        EXPECT_EQ(fields["hostname"], hostName());
        EXPECT_EQ(fields["app"], e.tag);
        std::string msg = fields["msg"];
        // rsyslog keeps the space after "TAG:" of a traditional message.
        if (!msg.empty() && msg[0] == ' ')
            msg.erase(0, 1);
        EXPECT_EQ(harness::visible(msg), harness::visible(messageText(e, e.path)));
        EXPECT_EQ(fields["sd"], "-");
    }
}

}  // namespace

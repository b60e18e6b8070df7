// The five service entries: which protocol each records under, which of them
// normalise the client address, and which one follows the level file.
#include "frontends_util.h"
#include "harness/with_peers.h"
#include "harness/harness.h"
#include "kovalog.h"

#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using frontends::ReadOnlyText;
using frontends::syslogWrites;
using namespace std::chrono_literals;

using EntryFn = int (*)(const char *, const char *, const char *, uint64_t, const char *, int);

struct Entry {
    const char *name;
    EntryFn fn;
    int protocol;
    const char *tag;
};

const Entry kHubfm{"HUBFM", KOVALogHUBFMXferLog, 3, "WebDesk"};
const Entry kWebDav{"WebDAV", KOVALogWebDAVXferLog, 4, "DavGate"};
const Entry kSmb{"SMB", KOVALogSMBXferLog, 5, "SmbGate"};
const Entry kAfp{"AFP", KOVALogAFPXferLog, 6, "AfpGate"};
const Entry kTftp{"TFTP", KOVALogTFTPXferLog, 7, "TftpGate"};

class ServiceEntries : public harness::WithPeers<> {
protected:
    ServiceEntries() {
        root.writeClientConf("server_format=ietf\n");
        root.writeLevelConf(
            "[SmbGate]\ne1=1\nread=1\nwrite=0\n"
            "[AfpGate]\ne1=0\nread=0\nwrite=0\n");
    }

    // One call through entry with an address the library cannot write to;
    // the text is checked unchanged afterwards.
    int call(const Entry &entry, const char *ip, const char *event = "e1", uint64_t size = 4096,
             int isDir = 0, const char *path = "/s/x") {
        if (ip == nullptr)
            return entry.fn(nullptr, "u1", event, size, path, isDir);
        ReadOnlyText text(ip);
        int result = entry.fn(text.get(), "u1", event, size, path, isDir);
        EXPECT_TRUE(text.unchanged()) << entry.name << " " << ip;
        return result;
    }

    // The call was refused by the core: its message, and nothing sent anywhere.
    void expectRejected(const std::string &what) {
        auto records = harness::syslogRecords();
        ASSERT_EQ(records.size(), 1u) << what << "\n" << harness::syslogDump();
        EXPECT_TRUE(frontends::isCoreRejection(records[0])) << what << ": " << records[0].text;
        EXPECT_EQ(daemon.receive(100ms), std::nullopt) << what;
        EXPECT_EQ(syslogWrites(), 0) << what;
    }
};

struct Address {
    const char *given;
    std::optional<std::string> logged;  // nullopt: the core refuses what the entry passed on
};

// The normalisation through the two entries that apply it, seen in what the
// core makes of the result.
const std::vector<Address> kNormalised = {
    {"::ffff:192.0.2.7", "192.0.2.7"},
    {"fe80::1%eth0", "fe80::1"},
    {"192.0.2.7", "192.0.2.7"},
    {"::1", "::1"},
    {"::FFFF:192.0.2.7", "::FFFF:192.0.2.7"},  // the prefix is compared by case
    {"::ff", "::ff"},                          // shorter than the prefix
    {"::ffff:", std::nullopt},                 // empty after the prefix
    {"%eth0", std::nullopt},                   // empty before the zone
    {"::ffff:192.0.2.7%eth0", std::nullopt},   // no cut after the prefix
    {"::ffff:c000:207", std::nullopt},         // c000:207
    {"a%b%c", std::nullopt},                   // a
};

TEST_F(ServiceEntries, SmbAndAfpNormaliseTheAddressBeforeTheCore) {
    for (const Entry *entry : {&kSmb, &kAfp}) {
        for (const Address &a : kNormalised) {
            const std::string what = std::string(entry->name) + " " + a.given;
            harness::clearSyslog();
            harness::resetCounts();
            int result = call(*entry, a.given);
            if (!a.logged) {
                EXPECT_EQ(result, -1) << what;
                expectRejected(what);
                continue;
            }
            EXPECT_EQ(result, 0) << what << "\n" << harness::syslogDump();
            EXPECT_EQ(daemon.receive(),
                      harness::record(entry->protocol, *a.logged, "u1", "e1", 4096, "/s/x", 0))
                << what;
            auto raw = syslogd.nextMessage();
            ASSERT_TRUE(raw.has_value()) << what;
            auto m = harness::parseSyslog(*raw);
            EXPECT_EQ(m.param("ip"), *a.logged) << what;
            EXPECT_NE(m.message.find("IP: " + *a.logged), std::string::npos)
                << what << ": " << m.message;
            EXPECT_TRUE(harness::syslogRecords().empty()) << what << "\n" << harness::syslogDump();
        }
    }
}

TEST_F(ServiceEntries, AfpRecordOfAMappedAddressBeginsWithItsIpv4Form) {
    ASSERT_EQ(KOVALogAFPXferLog("::ffff:192.0.2.7", "u1", "e1", 2048, "/share/docs/a.txt", 0), 0)
        << harness::syslogDump();
    auto d = daemon.receive();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->rfind("<6>192.0.2.7\t", 0), 0u) << harness::visible(*d);
}

TEST_F(ServiceEntries, OtherEntriesPassTheAddressAsGiven) {
    for (const Entry *entry : {&kHubfm, &kWebDav, &kTftp}) {
        harness::clearSyslog();
        harness::resetCounts();
        EXPECT_EQ(call(*entry, "::ffff:192.0.2.7"), 0) << entry->name << "\n"
                                                       << harness::syslogDump();
        EXPECT_EQ(daemon.receive(),
                  harness::record(entry->protocol, "::ffff:192.0.2.7", "u1", "e1", 4096, "/s/x", 0))
            << entry->name;
        auto raw = syslogd.nextMessage();
        ASSERT_TRUE(raw.has_value()) << entry->name;
        EXPECT_EQ(harness::parseSyslog(*raw).param("ip"), "::ffff:192.0.2.7") << entry->name;

        harness::clearSyslog();
        harness::resetCounts();
        EXPECT_EQ(call(*entry, "fe80::1%eth0"), -1) << entry->name;
        expectRejected(std::string(entry->name) + " fe80::1%eth0");
    }
}

TEST_F(ServiceEntries, EachEntryRecordsUnderItsOwnProtocolAndTag) {
    // A size beyond 32 bits and an isDir other than 1 show that the values
    // reach the core unchanged.
    for (const Entry *entry : {&kHubfm, &kWebDav, &kSmb, &kAfp, &kTftp}) {
        for (int isDir : {0, 7}) {
            const std::string what = std::string(entry->name) + " isDir " + std::to_string(isDir);
            EXPECT_EQ(call(*entry, "192.0.2.7", "read", 5000000000ULL, isDir, "/share/a b.txt"), 0)
                << what << "\n"
                << harness::syslogDump();
            EXPECT_EQ(daemon.receive(), harness::record(entry->protocol, "192.0.2.7", "u1", "read",
                                                        5000000000ULL, "/share/a b.txt", isDir))
                << what;
            auto raw = syslogd.nextMessage();
            ASSERT_TRUE(raw.has_value()) << what;
            auto m = harness::parseSyslog(*raw);
            ASSERT_TRUE(m.ok) << m.error << ": " << *raw;
            EXPECT_EQ(m.appName, entry->tag) << what;
            EXPECT_EQ(m.param("kovatype"), entry->tag) << what;
            EXPECT_EQ(m.param("luser"), "u1") << what;
            EXPECT_EQ(m.param("event"), "read") << what;
            EXPECT_EQ(m.param("fname"), "/share/a b.txt") << what;
            EXPECT_EQ(m.param("isdir"), isDir ? "Folder" : "File") << what;
        }
    }
    // read=0 for AfpGate: AFP logged anyway.
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(ServiceEntries, NullAddressIsRefusedByTheCore) {
    for (const Entry *entry : {&kHubfm, &kWebDav, &kSmb, &kAfp, &kTftp}) {
        harness::clearSyslog();
        harness::resetCounts();
        EXPECT_EQ(call(*entry, nullptr), -1) << entry->name;
        expectRejected(std::string(entry->name) + " null");
    }
}

TEST_F(ServiceEntries, SmbFollowsTheLevelFileForItsSection) {
    struct Case {
        const char *event;
        const char *ip;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"read", "::ffff:192.0.2.7", true},
        {"write", "::ffff:192.0.2.7", false},   // value 0
        {"delete", "::ffff:192.0.2.7", false},  // no key
        {"write", nullptr, false},              // dropped before the core sees the null
        {"write", "%eth0", false},              // dropped before the core sees the empty text
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.event) + " " + (c.ip ? c.ip : "null");
        harness::clearSyslog();
        harness::resetCounts();
        EXPECT_EQ(call(kSmb, c.ip, c.event), 0) << what;
        if (c.logged) {
            EXPECT_EQ(daemon.receive(),
                      harness::record(5, "192.0.2.7", "u1", c.event, 4096, "/s/x", 0))
                << what;
            EXPECT_TRUE(syslogd.nextMessage().has_value()) << what;
        } else {
            EXPECT_EQ(daemon.receive(100ms), std::nullopt) << what;
            EXPECT_EQ(syslogWrites(), 0) << what;
        }
        EXPECT_TRUE(harness::syslogRecords().empty()) << what << "\n" << harness::syslogDump();
    }
}

TEST_F(ServiceEntries, AfpLogsWhatTheLevelFileDisablesForIt) {
    for (const char *event : {"read", "write", "delete"}) {
        EXPECT_EQ(call(kAfp, "::ffff:192.0.2.7", event), 0) << event << "\n"
                                                            << harness::syslogDump();
        EXPECT_EQ(daemon.receive(), harness::record(6, "192.0.2.7", "u1", event, 4096, "/s/x", 0))
            << event;
        EXPECT_TRUE(syslogd.nextMessage().has_value()) << event;
    }
    // The process holds one table: had AFP loaded its own section, SMB's
    // read (0 there, 1 for SmbGate) would now be dropped.
    EXPECT_EQ(call(kSmb, "192.0.2.7", "read"), 0);
    EXPECT_EQ(daemon.receive(), harness::record(5, "192.0.2.7", "u1", "read", 4096, "/s/x", 0));
}

TEST_F(ServiceEntries, AfpNeverReadsTheLevelFile) {
    // Without a level file a filtered call reports the failed load; AFP's
    // calls report nothing, since they never look.
    root.removeLevelConf();
    EXPECT_EQ(call(kAfp, "192.0.2.7", "write"), 0);
    EXPECT_EQ(daemon.receive(), harness::record(6, "192.0.2.7", "u1", "write", 4096, "/s/x", 0));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();

    EXPECT_EQ(call(kSmb, "192.0.2.7", "write"), 0);
    EXPECT_EQ(daemon.receive(), harness::record(5, "192.0.2.7", "u1", "write", 4096, "/s/x", 0));
    EXPECT_TRUE(
        harness::hasMessage(LOG_ERR, "get xferlog level failed, fall back to all transfer log"))
        << harness::syslogDump();
}

}  // namespace

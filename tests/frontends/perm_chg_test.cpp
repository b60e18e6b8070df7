// SMB permission changes: the record variant with the ACL in Base64, the
// error state for missing arguments, and the caller's record left as it was.
#include "frontends_util.h"
#include "harness/event_model.h"
#include "harness/harness.h"
#include "harness/with_peers.h"
#include "kovacore.h"
#include "kovalog.h"

#include <cstring>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using frontends::syslogWrites;
using namespace std::chrono_literals;

constexpr int kOutOfSpace = 0x0D01;  // the stand-in encoder's code for a short buffer

// Independent of the library's encoder (the harness's RFC 4648 model).
std::string base64(const std::vector<unsigned char> &in) {
    return harness::base64(in.data(), in.size());
}

// The bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, all 256 values occur before the
// pattern repeats, so lost or shifted bytes change the Base64 text.
std::vector<unsigned char> aclOf(size_t n) {
    std::vector<unsigned char> acl(n);
    for (size_t i = 0; i < n; ++i)
        acl[i] = static_cast<unsigned char>(i * 7 + 1);
    return acl;
}

std::string variant(std::string_view ip, std::string_view user, std::string_view event,
                    uint64_t size, std::string_view path, int isDir, std::string_view acl64) {
    return harness::record(5, ip, user, event, size, path, isDir) + "\t" + std::string(acl64);
}

// A record as the SMB service fills it, zeroed padding included, so that a
// byte compare sees every change.
PermChgRecord makeRecord(const char *ip = "::ffff:192.0.2.7", const char *event = "e1") {
    PermChgRecord r;
    std::memset(&r, 0, sizeof r);
    // Only the pointer is stored, so a text passed in must outlive the record.
    r.ip = ip;
    r.user = "u1";
    r.event = event;
    r.path = "/s/x";
    r.acl = nullptr;
    r.isDir = 0;
    r.size = 4096;
    r.aclLength = 0;
    return r;
}

// Each test starts with a level table in which e1 and chmod are enabled and off is disabled; any
// other name, such as nokey, has no entry. The error state holds the mark 0x7777, so a test can
// tell a call that recorded an error from one that left the state alone.
class PermChg : public harness::WithPeers<> {
protected:
    PermChg() {
        root.writeClientConf("server_format=ietf\n");
        root.writeLevelConf("[SmbGate]\ne1=1\nchmod=1\noff=0\n");
        // A mark that only a new error record replaces.
        KOLIBErrSetEx(0x7777, "mark", 1);
    }

    // One call with the record as payload; the caller's record must come back
    // byte for byte, ip pointer included, whatever the outcome.
    int log(PermChgRecord &r, int (*filter)(void *) = nullptr, void *filterArg = nullptr) {
        XferLogPlugin plugin{&r, filter, filterArg};
        PermChgRecord before;
        // The copy is shallow: it catches a changed field or pointer, but not a change to the
        // texts behind the pointers. Tests that care about those use ReadOnlyText.
        std::memcpy(&before, &r, sizeof r);
        int result = KOVALogSMBPermChgLog(&plugin);
        // These checks are EXPECT and not ASSERT because googletest's fatal assertions need a
        // function returning void, and this one returns the result.
        EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0);
        EXPECT_EQ(r.ip, before.ip);
        return result;
    }

    // The daemon is given 100 ms to show a stray record. The syslog figure is a running count, so
    // a test that has already sent something calls harness::resetCounts first.
    void expectNothingSent(const std::string &what) {
        EXPECT_EQ(daemon.receive(100ms), std::nullopt) << what;
        EXPECT_EQ(syslogWrites(), 0) << what;
    }

    // The mark must be in place before the call, or an earlier 0x0D00 would pass for a new one.
    // The line is only required to be positive, so edits to the source that move it do no harm.
    void expectMissingArgumentRecorded(const std::string &what) {
        EXPECT_EQ(KOLIBErrGet(), 0x0D00) << what;
        EXPECT_STREQ(KOLIBErrorGetFile(), "smbxfer") << what;
        EXPECT_GT(KOLIBErrorGetLine(), 0) << what;
    }
};

TEST_F(PermChg, ThreeByteAclBecomesTheSeventhColumn) {
    const unsigned char acl[3] = {0x01, 0x02, 0x03};
    PermChgRecord r = makeRecord();
    r.acl = acl;
    r.aclLength = 3;
    ASSERT_EQ(log(r), 0) << harness::syslogDump();
    EXPECT_EQ(daemon.receive(), std::string("<5>192.0.2.7\tu1\te1\t4096\t/s/x\t0\tAQID"));
    EXPECT_TRUE(syslogd.nextMessage().has_value());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    // A successful call must leave the caller's error state untouched.
    EXPECT_EQ(KOLIBErrGet(), 0x7777);
}

TEST_F(PermChg, NoAclLeavesTheSeventhColumnEmpty) {
    const unsigned char acl[3] = {0x01, 0x02, 0x03};
    struct Case {
        const char *what;
        const unsigned char *acl;
        uint32_t length;
    };
    // A null pointer or a zero length is enough to mean "no ACL". The record then still ends in
    // the tab that opens the seventh column, so readers find the same number of columns.
    for (const Case &c : {Case{"acl null", nullptr, 0}, Case{"acl null, length 3", nullptr, 3},
                          Case{"length 0", acl, 0}}) {
        harness::resetCounts();
        PermChgRecord r = makeRecord();
        r.acl = c.acl;
        r.aclLength = c.length;
        ASSERT_EQ(log(r), 0) << c.what << "\n" << harness::syslogDump();
        EXPECT_EQ(daemon.receive(), std::string("<5>192.0.2.7\tu1\te1\t4096\t/s/x\t0\t")) << c.what;
        EXPECT_TRUE(syslogd.nextMessage().has_value()) << c.what;
    }
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    // The encoder was never asked: its error state still holds the mark.
    EXPECT_EQ(KOLIBErrGet(), 0x7777);
}

TEST_F(PermChg, LargestAclThatFitsIsSentWhole) {
    const auto acl = aclOf(KOVALOG_MAX_ACL_BYTES);
    PermChgRecord r = makeRecord();
    r.acl = acl.data();
    r.aclLength = static_cast<uint32_t>(acl.size());
    ASSERT_EQ(log(r), 0) << harness::syslogDump();
    const std::string acl64 = base64(acl);
    // Padded Base64 takes four characters for each started group of three bytes; the integer
    // division rounds up, so 3 bytes give 4 characters and 4 bytes give 8.
    ASSERT_EQ(acl64.size(), (KOVALOG_MAX_ACL_BYTES + 2) / 3 * 4u);
    EXPECT_EQ(daemon.receive(), variant("192.0.2.7", "u1", "e1", 4096, "/s/x", 0, acl64));
    auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw.has_value());
    // Sixteen characters stand for the first twelve ACL bytes, enough to recognise the column even
    // if syslog carried only a part of it.
    EXPECT_EQ(raw->find(acl64.substr(0, 16)), std::string::npos) << "the ACL reached syslog";
}

// At one byte over the limit the whole call fails, unlike an overlong record, which is cut and
// still sent. A shortened ACL is never passed off as the real one.
TEST_F(PermChg, AclOneByteTooLongFailsToEncodeAndSendsNothing) {
    const auto acl = aclOf(KOVALOG_MAX_ACL_BYTES + 1);
    PermChgRecord r = makeRecord();
    r.path = "/share/some dir/x";
    r.acl = acl.data();
    r.aclLength = static_cast<uint32_t>(acl.size());
    EXPECT_EQ(log(r), -1);
    expectNothingSent("an ACL one byte over the limit");

    // The message carries the error state as the encoder left it.
    ASSERT_EQ(KOLIBErrGet(), kOutOfSpace);
    // File and line are taken from the error state itself, so the test holds wherever the encoder
    // raised the error. Only the line after "smbxfer:" is unknown, and matchesWithLine accepts any
    // digits there.
    const std::string tail = " Fail to encode raw acl of [/share/some dir/x]. [0x0D01 " +
                             std::string(KOLIBErrorGetFile()) + ":" +
                             std::to_string(KOLIBErrorGetLine()) + "]";
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_ERR);
    EXPECT_EQ(records[0].caller, harness::Caller::Kovalog);
    EXPECT_TRUE(frontends::matchesWithLine(records[0].text, "smbxfer:", tail))
        << records[0].text << "\nexpected smbxfer:LINE" << tail;
}

// The fixed parts take 24 + 3 = 27 bytes, so a path of the limit minus 27 fills the record
// exactly. With one byte more, the byte lost is the tab before the empty ACL column. Cutting is
// not an error: the call still returns 0.
TEST_F(PermChg, LongRecordIsCutAtTheLimit) {
    struct Case {
        const char *what;
        size_t pathLength;
        size_t aclLength;
    };
    // "<5>192.0.2.7\tu1\te1\t4096\t" is 24 bytes, "\t0\t" 3.
    const std::vector<Case> cases = {
        {"one byte under the limit", KOVALOG_MAX_PERMCHG_RECORD_BYTES - 28, 0},
        {"exactly the limit", KOVALOG_MAX_PERMCHG_RECORD_BYTES - 27, 0},
        {"one byte over, cut in the last column", KOVALOG_MAX_PERMCHG_RECORD_BYTES - 26, 0},
        {"cut inside the path", 11000, 0},
        {"cut inside the Base64 column", 6000, KOVALOG_MAX_ACL_BYTES},
    };
    for (const Case &c : cases) {
        // The string lives for the whole pass, which keeps the c_str() pointer in the record valid
        // during the call.
        const std::string path = "/" + std::string(c.pathLength - 1, 'p');
        const auto acl = aclOf(c.aclLength);
        PermChgRecord r = makeRecord();
        r.path = path.c_str();
        r.acl = c.aclLength ? acl.data() : nullptr;
        r.aclLength = static_cast<uint32_t>(c.aclLength);
        ASSERT_EQ(log(r), 0) << c.what << "\n" << harness::syslogDump();
        const std::string full =
            variant("192.0.2.7", "u1", "e1", 4096, path, 0, c.aclLength ? base64(acl) : "");
        auto d = daemon.receive();
        ASSERT_TRUE(d.has_value()) << c.what;
        // The size is compared on its own first, because a failed compare of two texts this long
        // is hard to read.
        EXPECT_EQ(d->size(), std::min<size_t>(full.size(), KOVALOG_MAX_PERMCHG_RECORD_BYTES))
            << c.what;
        EXPECT_EQ(*d, full.substr(0, KOVALOG_MAX_PERMCHG_RECORD_BYTES)) << c.what;
        EXPECT_TRUE(syslogd.nextMessage().has_value()) << c.what;
    }
}

TEST_F(PermChg, NullPluginOrPayloadRecordsTheErrorAndTouchesNothing) {
    // Without a level file any look at the table would be logged.
    root.removeLevelConf();
    // This calls the library directly because the fixture's log() always supplies a plugin and a
    // record.
    EXPECT_EQ(KOVALogSMBPermChgLog(nullptr), -1);
    expectMissingArgumentRecorded("null plugin");

    static int filterCalls = 0;
    // Puts the mark back; otherwise the 0x0D00 left by the null plugin would satisfy the next
    // check whatever the call did.
    KOLIBErrSetEx(0x7777, "mark", 1);
    // The lambda counts its calls and returns 1, which would let the record through. The counter
    // is static because a lambda must capture nothing to convert to a plain function pointer.
    XferLogPlugin noPayload{nullptr, [](void *) { return ++filterCalls, 1; }, nullptr};
    EXPECT_EQ(KOVALogSMBPermChgLog(&noPayload), -1);
    expectMissingArgumentRecorded("null payload");
    EXPECT_EQ(filterCalls, 0);

    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    expectNothingSent("null plugin or payload");
    // The refusal must come before the library opens any socket.
    EXPECT_EQ(harness::callCount(harness::Call::Socket, harness::Caller::Kovalog), 0);
}

// The event is enabled and the ACL is valid, so the one cleared pointer is the only possible cause
// of the failure. The error is left in the error state alone, with no syslog message.
TEST_F(PermChg, MissingTextOfAnEnabledEventRecordsTheError) {
    struct Case {
        const char *what;
        void (*clear)(PermChgRecord &);
    };
    const std::vector<Case> cases = {
        {"ip", [](PermChgRecord &r) { r.ip = nullptr; }},
        {"user", [](PermChgRecord &r) { r.user = nullptr; }},
        {"event", [](PermChgRecord &r) { r.event = nullptr; }},  // a null event counts as enabled
        {"path", [](PermChgRecord &r) { r.path = nullptr; }},
    };
    const unsigned char acl[3] = {1, 2, 3};
    for (const Case &c : cases) {
        // Set again for each case, since the case before left 0x0D00 behind.
        KOLIBErrSetEx(0x7777, "mark", 1);
        PermChgRecord r = makeRecord();
        r.acl = acl;
        r.aclLength = 3;
        c.clear(r);
        EXPECT_EQ(log(r), -1) << c.what;
        expectMissingArgumentRecorded(c.what);
        expectNothingSent(c.what);
    }
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// The filter is a plain function pointer, so what it sees and what it should return pass through
// these globals. Tests reset the counter before each call.
int gFilterCalls = 0;
std::string gFilterSawIp;
int gFilterResult = 1;

int recordingFilter(void *arg) {
    ++gFilterCalls;
    const auto *r = static_cast<const PermChgRecord *>(arg);
    // The text is copied during the call, because the ip pointer in the record is the caller's own
    // again once the call returns.
    gFilterSawIp = r->ip ? r->ip : "(null)";
    return gFilterResult;
}

// One event is switched off and the other has no entry; both are dropped with result 0. The null
// user shows the order of the steps: were the arguments checked before the level table, the call
// would fail and replace the mark.
TEST_F(PermChg, EventTheLevelTableDropsIsNotCheckedFilteredOrSent) {
    for (const char *event : {"off", "nokey"}) {
        gFilterCalls = 0;
        PermChgRecord r = makeRecord("::ffff:192.0.2.7", event);
        r.user = nullptr;
        EXPECT_EQ(log(r, recordingFilter, &r), 0) << event;
        EXPECT_EQ(gFilterCalls, 0) << event;
        EXPECT_EQ(KOLIBErrGet(), 0x7777) << event;
        expectNothingSent(event);
    }
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// The filter gets the same record that is the payload, and reads the shortened address from it. As
// log() then finds the original ip pointer in place, the library must restore it on both outcomes,
// dropped and sent. A drop by the filter counts as success.
TEST_F(PermChg, CallersFilterSeesTheNormalisedAddressAndMayDrop) {
    struct Case {
        const char *ip;
        const char *seen;
        int filterResult;
    };
    const std::vector<Case> cases = {
        {"::ffff:192.0.2.7", "192.0.2.7", 0},
        {"fe80::1%eth0", "fe80::1", 0},
        {"fe80::1%eth0", "fe80::1", 1},
        {"::ffff:192.0.2.7", "192.0.2.7", -3},  // any non-zero lets it through
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.ip) + " filter " + std::to_string(c.filterResult);
        // Clears the writes of the case before, which would otherwise be counted by
        // expectNothingSent if a dropping case followed a sending one.
        harness::resetCounts();
        gFilterCalls = 0;
        gFilterResult = c.filterResult;
        PermChgRecord r = makeRecord(c.ip);
        EXPECT_EQ(log(r, recordingFilter, &r), 0) << what;
        EXPECT_EQ(gFilterCalls, 1) << what;
        EXPECT_EQ(gFilterSawIp, c.seen) << what;
        if (c.filterResult == 0) {
            expectNothingSent(what);
        } else {
            EXPECT_EQ(daemon.receive(), variant(c.seen, "u1", "e1", 4096, "/s/x", 0, "")) << what;
            EXPECT_TRUE(syslogd.nextMessage().has_value()) << what;
        }
    }
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(PermChg, AddressIsNormalisedButNotCheckedOnThisPath) {
    struct Case {
        std::string given;
        std::string recorded;
    };
    // A leading "::ffff:", in lower case only, is removed and the rest is kept as it is, even a
    // %eth0. Without that prefix the text is cut at the first %, so "a%b%c" gives "a". In the last
    // case the 255-character copy ends before the % is reached.
    const std::vector<Case> cases = {
        {"fileserver.local", "fileserver.local"},
        {"::ffff:192.0.2.7%eth0", "192.0.2.7%eth0"},
        {"", ""},
        {"%eth0", ""},
        {"::ffff:", ""},
        {"a%b%c", "a"},
        {"::ffff:c000:207", "c000:207"},
        {"::FFFF:192.0.2.7", "::FFFF:192.0.2.7"},
        {"::ff", "::ff"},
        {"::1", "::1"},
        {std::string(300, '1') + "%eth0", std::string(255, '1')},  // the copy holds 255
    };
    for (const Case &c : cases) {
        // The text sits on a read-only page, so cutting the zone off in the caller's own buffer
        // would kill the test.
        frontends::ReadOnlyText ip(c.given);
        PermChgRecord r = makeRecord(ip.get());
        EXPECT_EQ(log(r), 0) << c.given << "\n" << harness::syslogDump();
        EXPECT_TRUE(ip.unchanged()) << c.given;
        EXPECT_EQ(daemon.receive(), variant(c.recorded, "u1", "e1", 4096, "/s/x", 0, ""))
            << c.given;
        // Takes this case's message off the connection so that it does not pile up; its content is
        // not looked at.
        syslogd.nextMessage();
    }
    // Texts that are no address at all, such as "fileserver.local" or an empty one, must not lead
    // to the rejection message.
    EXPECT_EQ(harness::countMessages(-1, "Bad parameter"), 0) << harness::syslogDump();
}

// Both entry points get the same values, and their syslog messages are compared field by field in
// the two formats. The isDir value 3 covers a flag that is neither 0 nor 1, and the path holds a
// quote and a ], which RFC 5424 requires to be escaped in structured data.
TEST_F(PermChg, SyslogMessageIsThatOfATransferWithTheSameValues) {
    const unsigned char acl[3] = {0x01, 0x02, 0x03};
    for (const char *conf : {"server_format=ietf\n", "server_format=bsd\n"}) {
        for (int isDir : {0, 3}) {
            const std::string what = std::string(conf) + "isDir " + std::to_string(isDir);
            root.writeClientConf(conf);
            PermChgRecord r = makeRecord();
            r.event = "chmod";
            r.size = 123456789;
            r.path = "/share/q\"uote]/x";
            r.isDir = isDir;
            r.acl = acl;
            r.aclLength = 3;
            ASSERT_EQ(log(r), 0) << harness::syslogDump();
            // The order matters: the permission change goes first, so the first message read below
            // is its own and the second is the transfer's.
            ASSERT_EQ(KOVALogSMBXferLog(r.ip, r.user, r.event, r.size, r.path, r.isDir), 0);
            // Empties the daemon's queue of both records, which this test does not compare.
            daemon.receiveAll();

            auto a = syslogd.nextMessage(), b = syslogd.nextMessage();
            ASSERT_TRUE(a && b) << what;
            auto perm = harness::parseSyslog(*a), xfer = harness::parseSyslog(*b);
            ASSERT_TRUE(perm.ok && xfer.ok) << *a << "\n" << *b;
            EXPECT_EQ(perm.appName, "SmbGate") << what;
            // The time stamp may differ by a second; everything else may not.
            EXPECT_EQ(perm.pri, xfer.pri) << what;
            EXPECT_EQ(perm.version, xfer.version) << what;
            EXPECT_EQ(perm.hostname, xfer.hostname) << what;
            EXPECT_EQ(perm.appName, xfer.appName) << what;
            EXPECT_EQ(perm.structuredData, xfer.structuredData) << what;
            EXPECT_EQ(perm.message, xfer.message) << what;
            // AQID is the Base64 form of the three ACL bytes, which belong in the daemon's record
            // only.
            EXPECT_EQ(a->find("AQID"), std::string::npos) << *a;
        }
    }
}

TEST_F(PermChg, UnreachableLogDaemonFailsAndForwardsNothing) {
    // Closed before the first call, so the record has nowhere to go. The call must then return -1
    // and must not write the syslog message either, so syslog never shows a change the daemon did
    // not get.
    daemon.close();
    const unsigned char acl[3] = {1, 2, 3};
    PermChgRecord r = makeRecord();
    r.acl = acl;
    r.aclLength = 3;
    EXPECT_EQ(log(r), -1);
    EXPECT_EQ(syslogWrites(), 0);
    // The channel reports; the callback adds nothing of its own.
    EXPECT_EQ(harness::countMessages(-1, "smbxfer"), 0) << harness::syslogDump();
}

// With the table loaded, "off" would be dropped as in the test above. Without the file the event
// is sent and the call succeeds, so a lost configuration yields too many records, not too few, and
// an error message tells of it.
TEST_F(PermChg, UnloadableLevelTableLetsTheChangeThrough) {
    root.removeLevelConf();
    PermChgRecord r = makeRecord("::ffff:192.0.2.7", "off");
    EXPECT_EQ(log(r), 0);
    EXPECT_EQ(daemon.receive(), variant("192.0.2.7", "u1", "off", 4096, "/s/x", 0, ""));
    EXPECT_TRUE(
        harness::hasMessage(LOG_ERR, "get xferlog level failed, fall back to all transfer log"))
        << harness::syslogDump();
}

}  // namespace

// The two filtered entries: what reaches KOVALogXferLog, and what reaches
// the caller's filter and callback, for enabled and disabled events, with and
// without a table.
#include "level_support.h"
#include "harness/with_peers.h"

#include <cerrno>
#include <climits>

namespace level {
namespace {

using namespace std::chrono_literals;

// "fileoperationlogxfer (LINE) rest": the core entry's own form.
bool isCoreMessage(const harness::SyslogRecord &r, std::string_view rest) {
    // The line number between the parentheses is not compared, so the tests do not depend on where
    // in its source the core entry logs.
    constexpr std::string_view head = "fileoperationlogxfer (";
    std::string_view text = r.text;
    if (r.level != LOG_ERR || text.substr(0, head.size()) != head)
        return false;
    size_t close = text.find(") ", head.size());
    // In "fileoperationlogxfer (123) Bad parameter." the head is 22 characters long, close is 25
    // and the rest starts at 27. Empty parentheses are refused, as close would then equal the
    // head's length.
    return close != std::string_view::npos && close > head.size() && text.substr(close + 2) == rest;
}

// ---- KOVALogXferLogWithLevel -------------------------------------------------

class WithLevel : public harness::WithPeers<LevelTest> {
protected:
    // Loads the example's SmbGate table, then starts the counts afresh.
    void loadExample() {
        root.writeLevelConf(kExampleFile);
        // The query itself loads the table. "e2" is disabled in the example, and without a table
        // it would pass, so a false result shows that the file was read.
        ASSERT_FALSE(passes(5, "e2"));
        ASSERT_TRUE(tableHeld());
        // Clears what the load caused, so that later checks on calls and messages see only the
        // entry under test.
        harness::resetCounts();
        harness::clearSyslog();
    }
};

// One set of arguments for the core entry; the event is left out because each test supplies its
// own.
struct Arguments {
    const char *name;
    const char *ip;
    const char *user;
    const char *path;
};

// Each of them makes KOVALogXferLog fail, so a 0 shows it was not called.
const Arguments kRejected[] = {
    {"NullIp", nullptr, "u1", "/a/b"},
    {"NullUser", "10.0.0.7", nullptr, "/a/b"},
    {"NullPath", "10.0.0.7", "u1", nullptr},
    {"HostName", "host.example", "u1", "/a/b"},
    {"ZoneSuffix", "fe80::1%eth0", "u1", "/a/b"},
};

// Uses arguments that the core entry refuses with -1 and a message, so a silent 0 can only come
// from the level check in front of it.
TEST_F(WithLevel, ADisabledEventReturnsZeroWithoutReachingTheCoreEntry) {
    loadExample();
    for (const Arguments &a : kRejected) {
        for (const char *event : {"e2", "e3", "e4"})
            EXPECT_EQ(KOVALogXferLogWithLevel(a.ip, a.user, event, 1, a.path, 0, 5), 0)
                << a.name << " " << event;
    }
    // The same with acceptable arguments, where reaching the core entry would produce a record and
    // a syslog connection.
    EXPECT_EQ(KOVALogXferLogWithLevel("10.0.0.7", "u1", "e2", 1, "/a/b", 0, 5), 0);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 0);
    // An absence can only be shown by waiting, so this takes the full 200 ms when the test passes.
    EXPECT_EQ(daemon.receive(200ms), std::nullopt);
    EXPECT_EQ(syslogd.connectionsAccepted(), 0);
}

// The counterpart of the test above: the same rejected arguments with the enabled "e1" must now
// give -1 and the core entry's single message.
TEST_F(WithLevel, AnEnabledEventGetsExactlyTheCoreEntrysResult) {
    loadExample();
    for (const Arguments &a : kRejected) {
        harness::clearSyslog();
        EXPECT_EQ(KOVALogXferLogWithLevel(a.ip, a.user, "e1", 1, a.path, 0, 5), -1) << a.name;
        auto records = harness::syslogRecords();
        ASSERT_EQ(records.size(), 1u) << a.name << "\n" << harness::syslogDump();
        EXPECT_TRUE(isCoreMessage(records[0], "Bad parameter.")) << records[0].text;
    }
    EXPECT_EQ(daemon.receive(200ms), std::nullopt);

    // With the daemon gone the core entry fails, and so does the filtered one.
    daemon.close();
    harness::clearSyslog();
    EXPECT_EQ(KOVALogXferLogWithLevel("10.0.0.7", "u1", "e1", 1, "/a/b", 0, 5), -1);
    EXPECT_FALSE(harness::syslogRecords().empty());
    // Makes sure that the failure came from sending and not from looking up the level.
    EXPECT_EQ(harness::countMessages(-1, "get xferlog level failed"), 0);
}

TEST_F(WithLevel, AnEnabledEventReachesTheCoreEntryWithItsValuesUnchanged) {
    loadExample();
    // Needs more than 32 bits: cut to 32 bits, 2^40 + 5 would arrive as 5.
    const uint64_t size = (uint64_t{1} << 40) + 5;
    EXPECT_EQ(KOVALogXferLogWithLevel("2001:db8::7", "user name", "e1", size, "/a dir/f", 1, 4), 0);
    EXPECT_EQ(daemon.receive(),
              harness::record(4, "2001:db8::7", "user name", "e1", size, "/a dir/f", 1));
    auto raw = syslogd.nextMessage();
    ASSERT_TRUE(raw.has_value());
    auto m = harness::parseSyslog(*raw);
    EXPECT_EQ(m.appName, "DavGate") << *raw;
    EXPECT_NE(m.message.find("/a dir/f"), std::string::npos) << *raw;
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// The filter cannot look up a null event and lets it through. The -1 and the core entry's message
// tell this apart from a disabled event, which gives a silent 0.
TEST_F(WithLevel, ANullEventCountsAsEnabledAndTheCoreEntryRejectsIt) {
    loadExample();
    EXPECT_EQ(KOVALogXferLogWithLevel("10.0.0.7", "u1", nullptr, 1, "/a/b", 0, 5), -1);
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_TRUE(isCoreMessage(records[0], "Bad parameter.")) << records[0].text;
    EXPECT_EQ(daemon.receive(200ms), std::nullopt);
}

// The SMB entry answers a dropped event itself once the table is loaded:
// the same answers as the level entry, with the address normalised only for
// what is logged.
TEST_F(WithLevel, TheSmbEntryFiltersAsTheLevelEntryDoes) {
    loadExample();
    // With a table loaded, an event that it does not list is dropped just like one it disables.
    for (const char *dropped : {"e2", "e3", "e4", "not in the table"})
        EXPECT_EQ(KOVALogSMBXferLog("::ffff:10.0.0.7", "u1", dropped, 1, "/a/b", 0), 0) << dropped;
    EXPECT_EQ(daemon.receive(200ms), std::nullopt);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();

    EXPECT_EQ(KOVALogSMBXferLog("::ffff:10.0.0.7", "u1", nullptr, 1, "/a/b", 0), -1);
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_TRUE(isCoreMessage(records[0], "Bad parameter.")) << records[0].text;

    EXPECT_EQ(KOVALogSMBXferLog("::ffff:10.0.0.7", "u1", "e1", 1, "/a/b", 0), 0);
    EXPECT_EQ(daemon.receive(2s), harness::record(5, "10.0.0.7", "u1", "e1", 1, "/a/b", 0));
}

// The example is not loaded here, so the lookup fails with ENOENT and "e2", which the example
// would drop, is logged.
TEST_F(WithLevel, WithNoTableTheEventIsLoggedAfterBothMessages) {
    EXPECT_EQ(KOVALogXferLogWithLevel("10.0.0.7", "u1", "e2", 1, "/a/b", 0, 5), 0);
    EXPECT_EQ(daemon.receive(), harness::record(5, "10.0.0.7", "u1", "e2", 1, "/a/b", 0));
    EXPECT_TRUE(syslogd.nextMessage().has_value());
    EXPECT_EQ(logged(), noTable("SmbGate", ENOENT));

    // A rejected event is still the core entry's to reject.
    harness::clearSyslog();
    EXPECT_EQ(KOVALogXferLogWithLevel(nullptr, "u1", "e2", 1, "/a/b", 0, 5), -1);
    auto records = harness::syslogRecords();
    // The two fall-back messages come first and the core entry's rejection last, which shows that
    // the level is looked up before the arguments are checked.
    ASSERT_EQ(records.size(), 3u) << harness::syslogDump();
    EXPECT_TRUE(isCoreMessage(records[2], "Bad parameter.")) << records[2].text;
}

// Both filtered entries fall back the same way, each with its own pair of
// messages, and the rejection between them is the core entry's.
TEST_F(LevelTest, EachEntryFallsBackWithTheSameTwoMessages) {
    Probe probe;
    // Without a filter the callback alone decides the result, and the probe counts its runs.
    XferLogPlugin plugin{&probe, nullptr, nullptr};
    EXPECT_EQ(KOVALogXferLogWithLevel(nullptr, "u1", "e1", 1, "/a/b", 0, 5), -1);
    EXPECT_EQ(KOVALogXferLogWithPlugin(5, "e1", &plugin, Probe::count), 0);
    EXPECT_EQ(probe.calls, 1);

    auto records = harness::syslogRecords();
    // Records 0 and 1 are the first entry's fall-back, 2 is the core entry's rejection, and 3 and
    // 4 are the plugin entry's fall-back. The second pair appears because a failed load leaves
    // nothing behind and the next call tries again.
    ASSERT_EQ(records.size(), 5u) << harness::syslogDump();
    const std::string failed = sectionFailed("SmbGate", ENOENT);
    for (size_t i : {0u, 3u})
        EXPECT_TRUE(lineOf(records[i].text, failed)) << records[i].text;
    for (size_t i : {1u, 4u})
        EXPECT_TRUE(lineOf(records[i].text, kFallBack)) << records[i].text;
    EXPECT_TRUE(isCoreMessage(records[2], "Bad parameter.")) << records[2].text;
    for (const auto &record : records)
        EXPECT_EQ(record.level, LOG_ERR) << record.text;
    EXPECT_TRUE(nothingHeld());
}

// ---- KOVALogXferLogWithPlugin ------------------------------------------------

// What the filter and the callback were given, in call order.
struct Seen {
    // The defaults let an event through and return 0; tests change them before the call.
    std::vector<std::string> order;
    std::vector<void *> filterArgs, payloads;
    int filterResult = 1;
    int callbackResult = 0;
};
// Global because the entry takes plain function pointers, which cannot carry a reference to the
// fixture. SetUp therefore has to reset it for each test.
Seen seen;

int recordingFilter(void *arg) {
    seen.order.push_back("filter");
    seen.filterArgs.push_back(arg);
    return seen.filterResult;
}
int recordingCallback(void *payload) {
    seen.order.push_back("callback");
    seen.payloads.push_back(payload);
    return seen.callbackResult;
}

// Two objects that only serve as distinct addresses.
int payloadObject, filterObject;

class WithPlugin : public LevelTest {
protected:
    // In order: the payload handed to the callback, the filter, and the argument handed to the
    // filter. Distinct addresses would expose a mix-up of the two.
    XferLogPlugin plugin{&payloadObject, recordingFilter, &filterObject};

    void SetUp() override {
        seen = Seen{};
        // Only writes the file; the table is loaded by the first call that needs it.
        root.writeLevelConf(kExampleFile);
    }
    int call(const char *event, int (*callback)(void *) = recordingCallback) {
        return KOVALogXferLogWithPlugin(5, event, &plugin, callback);
    }
};

// "through" tells whether the callback is expected to run after the filter has returned this
// result.
struct FilterCase {
    const char *name;
    int result;
    bool through;
};
void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.result; }

class FilterResult : public WithPlugin, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterResult, OnlyZeroStopsTheEvent) {
    seen.filterResult = GetParam().result;
    // A nonzero value, so that the callback's result cannot be mistaken for the 0 of a stopped
    // event.
    seen.callbackResult = 9;
    EXPECT_EQ(call("e1"), GetParam().through ? 9 : 0);
    const std::vector<std::string> expected = GetParam().through
                                                  ? std::vector<std::string>{"filter", "callback"}
                                                  : std::vector<std::string>{"filter"};
    EXPECT_EQ(seen.order, expected);
    EXPECT_EQ(seen.filterArgs, std::vector<void *>{&filterObject});
    if (GetParam().through)
        EXPECT_EQ(seen.payloads, std::vector<void *>{&payloadObject});
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// Negative values and both ends of int are included, so a filter check such as "greater than zero"
// would fail here.
INSTANTIATE_TEST_SUITE_P(Results, FilterResult,
                         ::testing::Values(FilterCase{"Zero", 0, false}, FilterCase{"One", 1, true},
                                           FilterCase{"MinusOne", -1, true},
                                           FilterCase{"Seven", 7, true},
                                           FilterCase{"IntMin", INT_MIN, true},
                                           FilterCase{"IntMax", INT_MAX, true}),
                         [](const auto &info) { return std::string(info.param.name); });

class CallbackResult : public WithPlugin, public ::testing::WithParamInterface<int> {};

TEST_P(CallbackResult, IsTheEntrysResultUnchanged) {
    seen.callbackResult = GetParam();
    EXPECT_EQ(call("e1"), GetParam());
    // The second call runs without a filter, so "filter" appears once and "callback" twice in the
    // recorded order.
    plugin.filter = nullptr;
    EXPECT_EQ(call("e1"), GetParam());
    EXPECT_EQ(seen.order, (std::vector<std::string>{"filter", "callback", "callback"}));
    EXPECT_EQ(seen.payloads, (std::vector<void *>{&payloadObject, &payloadObject}));
}

INSTANTIATE_TEST_SUITE_P(Results, CallbackResult, ::testing::Values(-1, 5, 0, INT_MIN, INT_MAX),
                         [](const auto &info) {
                             // Test names may not contain a minus sign. The value is widened
                             // before it is negated because -INT_MIN does not fit in an int; it
                             // becomes "Minus2147483648".
                             return info.param < 0
                                        ? "Minus" + std::to_string(-(long long)info.param)
                                        : "Plus" + std::to_string(info.param);
                         });

TEST_F(WithPlugin, ANullCallbackStillRunsTheFilterOnceAndGivesZero) {
    // The result is 0 whatever the filter says, so only the recorded order shows that it ran.
    for (int filterResult : {1, -1, 0}) {
        seen = Seen{};
        seen.filterResult = filterResult;
        EXPECT_EQ(call("e1", nullptr), 0) << filterResult;
        EXPECT_EQ(seen.order, std::vector<std::string>{"filter"}) << filterResult;
        EXPECT_EQ(seen.filterArgs, std::vector<void *>{&filterObject});
    }
    // With neither function set, an enabled event still succeeds with 0.
    plugin.filter = nullptr;
    EXPECT_EQ(call("e1", nullptr), 0);
}

TEST_F(WithPlugin, ADisabledEventReachesNeitherFilterNorCallback) {
    seen.callbackResult = 5;
    for (const char *event : {"e2", "e3", "e4"})
        EXPECT_EQ(call(event), 0) << event;
    // Repeated without a filter, to show that the level check does not depend on one being set.
    plugin.filter = nullptr;
    EXPECT_EQ(call("e2"), 0);
    EXPECT_TRUE(seen.order.empty());
    // The same plugin returns the callback's 5 for an enabled event, so the zeros above came from
    // the level check.
    EXPECT_EQ(call("e1"), 5);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_F(WithPlugin, ANullEventCountsAsEnabled) {
    seen.callbackResult = 5;
    // Without a table this call would have returned the callback's 5, so 0 proves that the table
    // is in use when the null event is tried.
    ASSERT_EQ(call("e2"), 0);  // the table is loaded
    EXPECT_EQ(call(nullptr), 5);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"filter", "callback"}));
}

TEST_F(WithPlugin, WithNoTableTheFilterAndCallbackRunAfterBothMessages) {
    // Removes the file that SetUp wrote. No call has been made yet, so no table is held from it.
    root.removeLevelConf();
    seen.callbackResult = -1;
    // The callback's own -1 is passed on; the failed load does not set the result.
    EXPECT_EQ(call("e2"), -1);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"filter", "callback"}));
    EXPECT_EQ(logged(), noTable("SmbGate", ENOENT));
}

TEST_F(WithPlugin, ANullPluginFailsBeforeAnyLoad) {
    EXPECT_EQ(KOVALogXferLogWithPlugin(5, "e1", nullptr, recordingCallback), -1);
    EXPECT_TRUE(seen.order.empty());
    auto records = harness::syslogRecords();
    ASSERT_EQ(records.size(), 1u) << harness::syslogDump();
    EXPECT_EQ(records[0].level, LOG_ERR);
    EXPECT_TRUE(lineOf(records[0].text, "Bad parameter.")) << records[0].text;
    // The configuration file exists at this point, so holding nothing means that the load was
    // never tried.
    EXPECT_TRUE(nothingHeld());

    // Not even the missing file is noticed.
    root.removeLevelConf();
    harness::clearSyslog();
    // With every other argument null or zero as well, there is still just the one message.
    EXPECT_EQ(KOVALogXferLogWithPlugin(0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(logged(), std::vector<Logged>{err("Bad parameter.")});
}

}  // namespace
}  // namespace level

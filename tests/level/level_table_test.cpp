// The level table seen through the filtered entries: which section a process
// loads and keeps, which values enable an event, the fall-back while no
// table loads, and every failure of the load, which must leave nothing
// behind and be tried again at the next call.
#include "level_support.h"
#include "harness/with_peers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace level {
namespace {

// A filtered event through the real daemon and syslog peers.
class LevelWithPeers : public harness::WithPeers<LevelTest> {
protected:
    // Fixes every field but the event name and the protocol, so recordOf can rebuild the same
    // record from those two. A change to one of these constants has to be made in recordOf as
    // well.
    int logWithLevel(const char *event, int protocol) {
        return KOVALogXferLogWithLevel("10.0.0.7", "u1", event, 1024, "/a/b", 0, protocol);
    }
    // The record of one event that reached the daemon, or nullopt.
    std::optional<std::string> received(
        std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        return daemon.receive(timeout);
    }
    static std::string recordOf(const char *event, int protocol) {
        return harness::record(protocol, "10.0.0.7", "u1", event, 1024, "/a/b", 0);
    }
};

TEST_F(LevelWithPeers, TheFirstSmbCallLoadsSmbGateAndItServesALaterFtpCall) {
    root.writeLevelConf(kExampleFile);

    EXPECT_EQ(KOVALogSMBXferLog("::ffff:192.0.2.7", "u1", "e1", 2048, "/share/docs/a.txt", 0), 0);
    EXPECT_EQ(received(),
              harness::tabs({"<5>192.0.2.7", "u1", "e1", "2048", "/share/docs/a.txt", "0"}));
    // Takes the SMB event's message off the syslog peer, so that the next one read below belongs
    // to the FTP call.
    ASSERT_TRUE(syslogd.nextMessage().has_value());
    // A dropped event also returns 0, so the return value can't show the drop. That is proven at
    // the end, where neither peer has anything left.
    for (const char *dropped : {"e2", "e3", "e4"})
        EXPECT_EQ(KOVALogSMBXferLog("::ffff:192.0.2.7", "u1", dropped, 2048, "/x", 0), 0)
            << dropped;

    // FtpGate would enable all four: the table that was loaded first decides.
    EXPECT_EQ(logWithLevel("e1", 1), 0);
    EXPECT_EQ(received(), recordOf("e1", 1));
    auto forwarded = syslogd.nextMessage();
    ASSERT_TRUE(forwarded.has_value());
    // The application name follows the protocol of the call (1), although the table in use came
    // from SmbGate.
    EXPECT_EQ(harness::parseSyslog(*forwarded).appName, "FtpGate") << *forwarded;
    for (const char *dropped : {"e2", "e3", "e4"})
        EXPECT_EQ(logWithLevel(dropped, 1), 0) << dropped;

    // This wait is meant to run out, so it is kept at 200 ms instead of the default two seconds.
    EXPECT_EQ(received(std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_TRUE(syslogd.allMessages().empty());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    EXPECT_TRUE(tableHeld());
}

// ---- The section a protocol loads -------------------------------------------

struct SectionCase {
    int protocol;
    const char *section;
    const char *key;  // the one event its section enables
};
void PrintTo(const SectionCase &c, std::ostream *os) { *os << c.protocol << " " << c.section; }

// Every section enables only its own key, so the key that passes names the
// section that was read.
constexpr std::string_view kOneKeyPerSection =
    "[FtpGate]\nftp=1\n"
    "[WebDesk]\nweb=1\n"
    "[DavGate]\ndav=1\n"
    "[SmbGate]\nsmb=1\n"
    "[AfpGate]\nafp=1\n"
    "[TftpGate]\ntftp=1\n";
// Has to list each key of kOneKeyPerSection: a section whose key is missing here could be loaded
// by mistake without a check noticing.
constexpr const char *kSectionKeys[] = {"ftp", "web", "dav", "smb", "afp", "tftp"};

class SectionOfProtocol : public LevelTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionOfProtocol, TheFirstCallLoadsItsSectionForEveryLaterProtocol) {
    const SectionCase c = GetParam();
    root.writeLevelConf(kOneKeyPerSection);
    // The protocol under test goes first because the first call picks the section, and again last
    // to show that the calls between did not replace the table. With protocol 4 first, DavGate is
    // loaded, so "dav" passes for protocol 1 while "ftp" does not.
    for (int later : {c.protocol, 1, 2, 3, 4, 5, 6, 7, c.protocol})
        for (const char *key : kSectionKeys)
            EXPECT_EQ(passes(later, key), std::string_view(key) == c.key)
                << "first protocol " << c.protocol << ", later " << later << ", key " << key;
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_P(SectionOfProtocol, WithNoFileTheMessageNamesItsSection) {
    const SectionCase c = GetParam();
    // The event passes here because there is no table, not because its key is enabled.
    EXPECT_TRUE(passes(c.protocol, c.key));
    EXPECT_EQ(logged(), noTable(c.section, ENOENT));
}

// Protocols 2 and 3 share WebDesk, so the test names are built from the protocol: names built from
// the section would collide, and the names in a suite must be unique.
INSTANTIATE_TEST_SUITE_P(
    Protocols, SectionOfProtocol,
    ::testing::Values(SectionCase{1, "FtpGate", "ftp"}, SectionCase{2, "WebDesk", "web"},
                      SectionCase{3, "WebDesk", "web"}, SectionCase{4, "DavGate", "dav"},
                      SectionCase{5, "SmbGate", "smb"}, SectionCase{6, "AfpGate", "afp"},
                      SectionCase{7, "TftpGate", "tftp"}),
    [](const auto &info) { return "Protocol" + std::to_string(info.param.protocol); });

// ---- Which values enable an event -------------------------------------------

struct ValueCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char *name;
    const char *line;  // the line in [SmbGate]
    bool enabled;      // for the event "ev"
};
void PrintTo(const ValueCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class LevelValue : public LevelTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(LevelValue, OnlyTheTextOneAsTheReaderGivesItEnables) {
    // The second key shows that the section was read past the line under test, whatever that
    // line's value does to "ev".
    root.writeLevelConf(std::string("[SmbGate]\n") + GetParam().line + "\nother=1\n");
    EXPECT_EQ(passes(5, "ev"), GetParam().enabled);
    EXPECT_TRUE(passes(5, "other"));
    // The fall-back lets "ev" through too, so for the cases that expect true it is the empty log
    // that shows the table gave the answer.
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// 01 and 1.0 equal one as numbers, and 10 and 11 begin with a 1: they stay disabled because the
// whole text is compared. "EV" and "ev2" leave "ev" without an entry, which disables it just as a
// wrong value does.
INSTANTIATE_TEST_SUITE_P(
    Values, LevelValue,
    ::testing::Values(ValueCase{"One", "ev=1", true},
                      // The reader trims around the value and drops an inline comment.
                      ValueCase{"OneTrimmed", "ev =  1  ", true},
                      ValueCase{"OneWithComment", "ev=1 ; on", true},
                      ValueCase{"Zero", "ev=0", false}, ValueCase{"LeadingZero", "ev=01", false},
                      ValueCase{"Ten", "ev=10", false}, ValueCase{"Eleven", "ev=11", false},
                      ValueCase{"MinusOne", "ev=-1", false},
                      ValueCase{"OnePointZero", "ev=1.0", false}, ValueCase{"Yes", "ev=yes", false},
                      ValueCase{"True", "ev=true", false}, ValueCase{"Quoted", "ev=\"1\"", false},
                      ValueCase{"Empty", "ev=", false}, ValueCase{"KeyOfOtherCase", "EV=1", false},
                      ValueCase{"KeyMissing", "ev2=1", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A section without keys differs from a missing one: it gives a table in which no event is found,
// so events are dropped, while a missing section gives no table and lets them through.
TEST_F(LevelTest, AnEmptySectionLoadsAndDisablesEveryEvent) {
    root.writeLevelConf("[SmbGate]\n[FtpGate]\ne1=1\n");
    EXPECT_FALSE(passes(5, "e1"));
    // FtpGate does enable e1, but the empty SmbGate table is already in place and is not exchanged
    // for it.
    EXPECT_FALSE(passes(1, "e1"));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    EXPECT_TRUE(tableHeld());
}

// ---- No table: everything through, and the next call tries again -------------

TEST_F(LevelWithPeers, WithNoFileEveryCallSaysSoAndLogsTheEvent) {
    // Keep what lineOf gave in the previous round, so that the next call must report both messages
    // with the same numbers.
    std::optional<int> loaderLine, fallBackLine;
    for (const char *event : {"e1", "e2", "e3"}) {
        // Without this the count of two records below would include those of the earlier events.
        harness::clearSyslog();
        EXPECT_EQ(logWithLevel(event, 5), 0);
        EXPECT_EQ(received(), recordOf(event, 5));
        EXPECT_TRUE(syslogd.nextMessage().has_value());

        auto records = harness::syslogRecords();
        // Two records per call, the loader's error first and the fall-back notice second. This
        // must stop the test on a mismatch, since both are indexed next.
        ASSERT_EQ(records.size(), 2u) << harness::syslogDump();
        EXPECT_EQ(records[0].level, LOG_ERR);
        EXPECT_EQ(records[1].level, LOG_ERR);
        auto loader = lineOf(records[0].text, sectionFailed("SmbGate", ENOENT));
        auto fallBack = lineOf(records[1].text, kFallBack);
        ASSERT_TRUE(loader && fallBack) << harness::syslogDump();
        if (loaderLine) {
            EXPECT_EQ(loader, loaderLine);
            EXPECT_EQ(fallBack, fallBackLine);
        }
        loaderLine = loader;
        fallBackLine = fallBack;
        // Checked after every event, because a failed load that kept a block would leak again with
        // each call.
        EXPECT_TRUE(nothingHeld());
    }
}

TEST_F(LevelTest, AFileThatAppearsLaterIsLoadedThenAndKeptThroughChanges) {
    // e2 passes here by the fall-back alone; the example file's SmbGate section disables it, so
    // its answer below tells whether that file was loaded.
    EXPECT_TRUE(passes(5, "e2"));
    EXPECT_EQ(logged(), noTable("SmbGate", ENOENT));

    root.writeLevelConf(kExampleFile);
    harness::clearSyslog();
    EXPECT_FALSE(passes(5, "e2"));
    EXPECT_TRUE(passes(5, "e1"));
    EXPECT_TRUE(tableHeld());

    // Neither a rewrite nor a removal reaches a process that has its table.
    root.writeLevelConf("[SmbGate]\ne1=0\ne2=1\n");
    // The rewrite swapped the two values, so reading the file again would turn both answers
    // around.
    EXPECT_TRUE(passes(5, "e1"));
    EXPECT_FALSE(passes(5, "e2"));
    root.removeLevelConf();
    // Had the removal been noticed, the fall-back would let e2 through and write to the log.
    EXPECT_TRUE(passes(5, "e1"));
    EXPECT_FALSE(passes(5, "e2"));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

struct UnreadableCase {
    const char *name;
    int error;  // errno as the reader leaves it
    // A plain function pointer, so the lambdas in the table below can't capture anything and get
    // the root as an argument.
    void (*make)(const harness::TestRoot &root);
};
void PrintTo(const UnreadableCase &c, std::ostream *os) { *os << c.name; }

class UnreadableLevelFile : public LevelTest,
                            public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableLevelFile, TheReadersErrnoIsReportedAndTheFixedFileLoadsNextTime) {
    GetParam().make(root);
    EXPECT_TRUE(passes(5, "e2"));
    EXPECT_EQ(logged(), noTable("SmbGate", GetParam().error)) << harness::syslogDump();
    EXPECT_TRUE(nothingHeld());

    harness::clearSyslog();
    // Whatever make left, a file or a directory, has to go before the good file can be written.
    // The results are ignored because there may be nothing to remove, and after one call succeeds
    // the other fails.
    std::remove(root.levelConfPath().c_str());
    rmdir(root.levelConfPath().c_str());
    root.writeLevelConf(kExampleFile);
    EXPECT_FALSE(passes(5, "e2"));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// Where a file is written it holds e2=0, so e2 passing shows that its content was not used. In
// NotParsable the SmbGate section is complete before the broken "[Open" line, and still the whole
// file is refused instead of keeping the part already read.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableLevelFile,
    ::testing::Values(
        UnreadableCase{"NoFile", ENOENT, [](const harness::TestRoot &) {}},
        UnreadableCase{"NoSuchSection", ENODATA,
                       [](const harness::TestRoot &r) { r.writeLevelConf("[FtpGate]\ne2=0\n"); }},
        UnreadableCase{"SectionOfOtherCase", ENODATA,
                       [](const harness::TestRoot &r) { r.writeLevelConf("[smbgate]\ne2=0\n"); }},
        UnreadableCase{
            "NotParsable", EBADMSG,
            [](const harness::TestRoot &r) { r.writeLevelConf("[SmbGate]\ne2=0\n[Open\n"); }},
        UnreadableCase{"ADirectory", EISDIR,
                       [](const harness::TestRoot &r) {
                           // A failed assertion returns from this lambda only; the test is marked
                           // failed but its body runs on.
                           ASSERT_EQ(mkdir(r.levelConfPath().c_str(), 0755), 0);
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Protocols without a section name ---------------------------------------

class ProtocolOutOfRange : public LevelTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProtocolOutOfRange, WithNoTableItLoadsNothingAndLetsTheEventThrough) {
    root.writeLevelConf(kExampleFile);
    // The second round must look just like the first, which shows that the failed call left no
    // state that changes the next one.
    for (int round = 0; round < 2; ++round) {
        harness::clearSyslog();
        EXPECT_TRUE(passes(GetParam(), "e2"));
        // The first message is about the protocol's section name, not the file: the file is
        // present and readable, yet no reader error is expected.
        EXPECT_EQ(logged(), (std::vector<Logged>{err(kTagGet), err(kFallBack)}));
        EXPECT_TRUE(nothingHeld());
    }
    // Nothing was kept from those calls: the next valid one loads.
    harness::clearSyslog();
    EXPECT_FALSE(passes(5, "e2"));
    EXPECT_TRUE(tableHeld());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

TEST_P(ProtocolOutOfRange, WithATableLoadedItIsSilentAndUsesTheTable) {
    root.writeLevelConf(kExampleFile);
    // A valid protocol loads the table first. The fall-back would pass e1 as well, so the checks
    // on e2 and the empty log below confirm that a table is in use.
    ASSERT_TRUE(passes(5, "e1"));
    EXPECT_TRUE(passes(GetParam(), "e1"));
    EXPECT_FALSE(passes(GetParam(), "e2"));
    EXPECT_FALSE(passes(GetParam(), "e4"));
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// 0 and 8 lie just outside the valid range of 1 to 7; -1 and INT_MAX are further out.
INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolOutOfRange, ::testing::Values(0, 8, -1, INT_MAX),
                         [](const auto &info) {
                             // A test name can't hold a minus sign, so -1 becomes "Minus1" and 8
                             // becomes "Id8". INT_MIN could not be added as it stands, since
                             // negating it overflows.
                             return info.param < 0 ? "Minus" + std::to_string(-info.param)
                                                   : "Id" + std::to_string(info.param);
                         });

// ---- Every failure of the load ----------------------------------------------

struct FaultCase {
    const char *name;
    Call call;
    Caller from;
    // Counts from one, and only the calls made by the given caller: 2 with Kovacore and malloc
    // lets the table's hash succeed and fails the reader's.
    int nth;
    std::string message;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class LoadFault : public LevelTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LoadFault, FallsBackKeepsNothingAndTheNextCallLoads) {
    const FaultCase &c = GetParam();
    root.writeLevelConf(kExampleFile);
    harness::failCall(c.call, {.nth = c.nth, .onlyFrom = c.from});

    EXPECT_TRUE(passes(5, "e2"));
    // Proves that the load reached the chosen allocation. If the order of allocations changes,
    // this count or the message below shows that a row no longer hits its step.
    EXPECT_EQ(harness::faultsInjected(c.call), 1);
    EXPECT_EQ(logged(), (std::vector<Logged>{err(c.message), err(kFallBack)}));
    // The later the failing step, the more there is to undo: when the key's malloc fails, the
    // table's record and both hashes with their slots already exist.
    EXPECT_TRUE(nothingHeld()) << "kovalog " << harness::liveBlocks(Caller::Kovalog)
                               << ", kovacore " << harness::liveBlocks(Caller::Kovacore);

    harness::clearSyslog();
    // The file was good from the start, so the allocation failure alone had kept it from loading.
    EXPECT_FALSE(passes(5, "e2"));
    EXPECT_TRUE(passes(5, "e1"));
    EXPECT_TRUE(tableHeld());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// Kovacore's allocations in order: the table's hash (malloc, then calloc of
// its slots), the reader's own hash (malloc, calloc), then one malloc per key
// the reader stores.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoadFault,
    ::testing::Values(
        FaultCase{"RecordCalloc", Call::Calloc, Caller::Kovalog, 1, std::string(kCallocFailed)},
        FaultCase{"HashMalloc", Call::Malloc, Caller::Kovacore, 1, std::string(kHashAllocFailed)},
        FaultCase{"HashSlotsCalloc", Call::Calloc, Caller::Kovacore, 1,
                  std::string(kHashAllocFailed)},
        FaultCase{"ReaderHashMalloc", Call::Malloc, Caller::Kovacore, 2,
                  sectionFailed("SmbGate", ENOMEM)},
        FaultCase{"ReaderHashSlotsCalloc", Call::Calloc, Caller::Kovacore, 2,
                  sectionFailed("SmbGate", ENOMEM)},
        FaultCase{"ReaderKeyMalloc", Call::Malloc, Caller::Kovacore, 3,
                  sectionFailed("SmbGate", ENOMEM)}),
    [](const auto &info) { return std::string(info.param.name); });

// A protocol with no section of its own fails the same way when the table
// cannot be allocated, and leaves the next call free to load.
TEST_F(LevelTest, AnUnknownProtocolWithNoMemoryFallsBackAndTheNextCallLoads) {
    harness::failCall(Call::Calloc, {.nth = 1, .onlyFrom = Caller::Kovalog});
    EXPECT_TRUE(passes(0, "e1"));
    EXPECT_EQ(harness::faultsInjected(Call::Calloc), 1);
    // The allocation error appears instead of the section-name error that protocol 0 gives
    // otherwise, so the record is allocated before the protocol is looked up.
    EXPECT_EQ(logged(), (std::vector<Logged>{err(kCallocFailed), err(kFallBack)}));
    EXPECT_TRUE(nothingHeld());

    root.writeLevelConf(kExampleFile);
    harness::clearSyslog();
    EXPECT_FALSE(passes(5, "e2"));
    EXPECT_TRUE(passes(5, "e1"));
    EXPECT_TRUE(tableHeld());
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// The first load is serialised: threads racing to it end up with one table.
TEST_F(LevelTest, ThreadsRacingToTheFirstLoadShareOneTable) {
    root.writeLevelConf(kExampleFile);
    constexpr int kThreads = 8;
    // waiting is a start gate. enabledE2 counts threads whose e2 passed, and disabledE1 those
    // whose e1 was dropped.
    std::atomic<int> waiting{kThreads}, enabledE2{0}, disabledE1{0};
    std::vector<std::thread> threads;
    // The thread copies i, since the loop goes on changing its own while the threads run.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until the last has arrived, so the first
            // calls start close together and really compete for the load.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            Probe probe;
            XferLogPlugin plugin{&probe, nullptr, nullptr};
            // Even threads ask as protocol 5 and odd ones as protocol 1, four of each, so either
            // SmbGate or FtpGate may be the section loaded.
            KOVALogXferLogWithPlugin(i % 2 == 0 ? 5 : 1, "e2", &plugin, Probe::count);
            enabledE2.fetch_add(probe.calls);
            // The probe is used again for e1, so the count of e2 must not carry over.
            probe.calls = 0;
            KOVALogXferLogWithPlugin(5, "e1", &plugin, Probe::count);
            disabledE1.fetch_add(1 - probe.calls);
        });
    for (auto &t : threads)
        t.join();
    // Whichever section won, it is the one table of the process.
    EXPECT_EQ(harness::liveBlocks(Caller::Kovalog), 1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
    // The two sections differ on e2, disabled in SmbGate and enabled in FtpGate, so one more call
    // tells which was loaded.
    const bool smbWon = !passes(5, "e2");
    // All eight threads must agree with that table, giving 0 or 8. A count between would mean that
    // some threads were answered by another table or by none.
    EXPECT_EQ(enabledE2.load(), smbWon ? 0 : kThreads);
    // Both sections enable e1, so no thread may lose it whichever section won.
    EXPECT_EQ(disabledE1.load(), 0);
}

// ---- Release at exit ---------------------------------------------------------

// Registered before the library's own handler, so it runs after it (exit
// handlers run in reverse order): by then the table must be gone.
void checkNothingHeldAtExit() { _exit(nothingHeld() ? 0 : 3); }

TEST_F(LevelTest, ANormalExitReleasesTheTable) {
    root.writeLevelConf(kExampleFile);
    // Empties the output buffers before the fork; otherwise the child would inherit their content
    // and could print it a second time when it exits.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Has to come before the first call into the library, to keep the handler order described
        // above. Status 4 means the registration itself failed.
        if (atexit(checkNothingHeldAtExit) != 0)
            _exit(4);
        // _exit skips the exit handlers, so checkNothingHeldAtExit can't replace status 2 with its
        // own.
        if (passes(5, "e2") || !tableHeld())
            _exit(2);
        // Runs the exit handlers, which _exit would not. The 0 given here is not the final status:
        // checkNothingHeldAtExit ends the process with 0 or 3.
        std::exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended by itself and not by a signal, so this
    // is settled first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no table loaded in the child, 3: table kept at exit";
}

}  // namespace
}  // namespace level

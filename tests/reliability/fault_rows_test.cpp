// Resources under failure: every entry against every injectable failure and
// every peer situation leaves no descriptor and no heap block behind. Each
// row runs in a child process of its own, so that it starts from the
// library's first call (no cached connection, no level table) like a
// service that has just started.
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace {

using harness::Call;
using harness::Caller;
using reliability::ChildReport;
using namespace std::chrono_literals;

// ---- The entries ---------------------------------------------------------

struct Entry {
    const char *name;
    std::function<void(const harness::TestRoot &)> call;
};

const unsigned char kAcl[] = {1, 0, 4, 0x84, 0x14, 0, 0, 0, 0x30, 0, 0, 0};

int permChg() {
    PermChgRecord change{};
    change.ip = "::ffff:192.0.2.7";
    change.user = "alice";
    change.event = "permission change";
    change.path = "/share/p";
    change.acl = kAcl;
    change.aclLength = sizeof kAcl;
    XferLogPlugin plugin{&change, nullptr, nullptr};
    return KOVALogSMBPermChgLog(&plugin);
}

int pluginCallback(void *payload) { return *static_cast<int *>(payload); }

// A stream connection of the caller's own to the root's syslog socket.
int connectSyslog(const harness::TestRoot &root) {
    const int fd = harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, root.syslogSocketPath().c_str(), sizeof address.sun_path - 1);
    if (harness::sys::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        harness::sys::close(fd);
        return -1;
    }
    return fd;
}

const std::vector<Entry> &entries() {
    static const std::vector<Entry> all = {
        {"KOVALogXferLog",
         [](auto &) { KOVALogXferLog("192.0.2.7", "u", "upload", 2048, "/a/b", 0, 4); }},
        {"XferLogSend", [](auto &) { XferLogSend("<4>x\ty", 6); }},
        {"KOVALogSocketOpenClose", [](auto &) { KOVALogSocketClose(KOVALogSocketOpen()); }},
        {"SyslogSend",
         [](auto &) { SyslogSend("192.0.2.7", "u", "upload", 2048, "/a/\"b]", 0, 4); }},
        {"SyslogSendByFd",
         [](const harness::TestRoot &root) {
             const int fd = connectSyslog(root);
             SyslogSendByFd(fd, "192.0.2.7", "u", "upload", 2048, "/a/b", 0, 1);
             if (fd >= 0)
                 harness::sys::close(fd);
         }},
        {"KOVALogXferLogWithLevel",
         [](auto &) { KOVALogXferLogWithLevel("192.0.2.7", "u", "read", 1, "/l", 0, 5); }},
        {"KOVALogXferLogWithPlugin",
         [](auto &) {
             int result = 0;
             XferLogPlugin plugin{&result, nullptr, nullptr};
             KOVALogXferLogWithPlugin(5, "read", &plugin, pluginCallback);
         }},
        {"KOVALogHUBFMXferLog",
         [](auto &) { KOVALogHUBFMXferLog("192.0.2.7", "u", "upload", 1, "/h", 0); }},
        {"KOVALogWebDAVXferLog",
         [](auto &) { KOVALogWebDAVXferLog("2001:db8::1", "u", "put", 1, "/d", 0); }},
        {"KOVALogTFTPXferLog",
         [](auto &) { KOVALogTFTPXferLog("192.0.2.7", "u", "write", 1, "/t", 0); }},
        {"KOVALogAFPXferLog",
         [](auto &) { KOVALogAFPXferLog("fe80::1%eth0", "u", "read", 1, "/f", 1); }},
        {"KOVALogSMBXferLog",
         [](auto &) { KOVALogSMBXferLog("::ffff:192.0.2.7", "u", "write", 9, "/s", 0); }},
        {"KOVALogSMBPermChgLog", [](auto &) { permChg(); }},
        {"KOVALogFTPXferLog",
         [](auto &) { KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/p", 0, 0); }},
        {"KOVALogFTPXferLogConnectOnly",
         [](auto &) { KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1); }},
    };
    return all;
}

// ---- The failures ----------------------------------------------------------

// One injected failure: the call, whose calls it hits and the errno given.
struct Injected {
    const char *name;
    Call call;
    Caller from;
    int err;                    // 0: the call's usual errno
    bool persistentToo = true;  // false: failing every call would never end
};

const std::vector<Injected> &injections() {
    static const std::vector<Injected> all = {
        {"none", Call::Socket, Caller::Test, 0},  // never matches: the peers alone
        {"socket", Call::Socket, Caller::Kovalog, EMFILE},
        {"connect_refused", Call::Connect, Caller::Kovalog, ECONNREFUSED},
        {"connect_missing", Call::Connect, Caller::Kovalog, ENOENT},
        {"write_eio", Call::Write, Caller::Kovalog, EIO},
        {"write_refused", Call::Write, Caller::Kovalog, ECONNREFUSED},
        {"write_notconn", Call::Write, Caller::Kovalog, ENOTCONN},
        {"write_eintr", Call::Write, Caller::Kovalog, EINTR, false},  // written again
        {"write_eagain", Call::Write, Caller::Kovalog, EAGAIN},
        {"writev_epipe", Call::Writev, Caller::Kovasdk, EPIPE},
        {"close_library", Call::Close, Caller::Kovalog, EIO},
        {"close_platform", Call::Close, Caller::Kovacore, EIO},
        {"shutdown", Call::Shutdown, Caller::Any, 0},
        {"sigaction", Call::Sigaction, Caller::Kovalog, 0},
        {"gethostname", Call::Gethostname, Caller::Any, 0},
        {"time", Call::Time, Caller::Any, 0},
        {"malloc_library", Call::Malloc, Caller::Kovalog, 0},
        {"calloc_library", Call::Calloc, Caller::Kovalog, 0},
        {"malloc_platform", Call::Malloc, Caller::Kovacore, 0},
        {"calloc_platform", Call::Calloc, Caller::Kovacore, 0},
        {"realloc_platform", Call::Realloc, Caller::Kovacore, 0},
        {"malloc_sdk", Call::Malloc, Caller::Kovasdk, 0},
    };
    return all;
}

// ---- The peers and the configuration around the calls ----------------------

enum class Daemon { Up, Absent, RestartedEachCall, Stalled };
enum class Syslogd { Up, Absent, DropsEachCall };

struct Situation {
    const char *name;
    Daemon daemon;
    Syslogd syslogd;
    bool ietf;           // RFC 5424 with the heap-built element
    const char *levels;  // the level file; null: none
};

constexpr char kLevels[] = "[SmbGate]\nread=1\nwrite=1\npermission change=1\n";
constexpr char kOtherSection[] = "[AfpGate]\nread=1\n";

const std::vector<Situation> &situations() {
    static const std::vector<Situation> all = {
        {"peers_up_ietf", Daemon::Up, Syslogd::Up, true, kLevels},
        {"peers_up_traditional_no_levels", Daemon::Up, Syslogd::Up, false, nullptr},
        {"level_section_missing", Daemon::Up, Syslogd::Up, true, kOtherSection},
        {"daemon_absent", Daemon::Absent, Syslogd::Up, true, kLevels},
        {"daemon_restarted_each_call", Daemon::RestartedEachCall, Syslogd::Up, true, kLevels},
        {"syslog_absent", Daemon::Up, Syslogd::Absent, true, kLevels},
        {"syslog_drops_each_call", Daemon::Up, Syslogd::DropsEachCall, true, kLevels},
    };
    return all;
}

// How often each row goes round its sweep (every nth call of its kind
// failing once, then all of them failing).
const int kRounds = static_cast<int>(reliability::envCount("KOVALOG_FAULT_ROUNDS", 4));
constexpr int kPersistentCalls = 5;

// Runs one row in the current (child) process; returns what went wrong.
std::string runRow(const harness::TestRoot &root, const Entry &entry, const Injected &fault,
                   const Situation &situation) {
    ChildReport report;
    root.writeClientConf(situation.ietf ? "server_format=ietf\n" : "server_format=bsd\n");
    if (situation.levels != nullptr)
        root.writeLevelConf(situation.levels);
    else
        root.removeLevelConf();

    std::optional<harness::DatagramReceiver> daemon;
    if (situation.daemon != Daemon::Absent)
        daemon.emplace(root.daemonSocketPath(), true);
    std::optional<harness::SyslogListener> syslogd;
    if (situation.syslogd != Syslogd::Absent)
        syslogd.emplace(root.syslogSocketPath());

    // The peers misbehave only around the measured calls: the clean calls
    // before and after find the library in the same state.
    const auto cleanCall = [&] {
        entry.call(root);
        harness::clearSyslog();
    };
    const auto call = [&] {
        entry.call(root);
        if (situation.daemon == Daemon::RestartedEachCall)
            daemon->rebind();
        if (situation.syslogd == Syslogd::DropsEachCall) {
            // Only connections already accepted are dropped: let the
            // listener take the one just opened, if any.
            syslogd->nextMessage(20ms);
            syslogd->closeClients();
        }
        harness::clearSyslog();
    };

    // Warm: whatever the library keeps between calls is open (or loaded).
    cleanCall();
    cleanCall();
    // Matching calls in one clean call: the sweep's length.
    harness::resetCounts();
    cleanCall();
    const long perCall = harness::callCount(fault.call, fault.from);

    const int fdsBefore = reliability::clientDescriptorCount();
    const std::string listBefore = reliability::clientDescriptorList();
    const long blocksBefore = harness::liveBlocks(Caller::Any);
    int injected = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (long nth = 1; nth <= perCall; ++nth) {
            harness::failCall(fault.call, {.nth = static_cast<int>(nth),
                                           .err = fault.err,
                                           .persistent = false,
                                           .onlyFrom = fault.from});
            call();
            injected += harness::faultsInjected(fault.call);
            harness::resetFaults();
        }
        if (!fault.persistentToo)
            continue;
        harness::failCall(fault.call,
                          {.nth = 1, .err = fault.err, .persistent = true, .onlyFrom = fault.from});
        for (int i = 0; i < kPersistentCalls; ++i)
            call();
        injected += harness::faultsInjected(fault.call);
        harness::resetFaults();
    }
    // One clean call puts back what a failure made the library drop (a
    // cached connection reopens), so that only a leak shows.
    cleanCall();
    cleanCall();
    const int fdsAfter = reliability::clientDescriptorCount();
    const long blocksAfter = harness::liveBlocks(Caller::Any);

    report.expect(fdsAfter == fdsBefore, "descriptors " + std::to_string(fdsBefore) + " -> " +
                                             std::to_string(fdsAfter) + "\n" +
                                             reliability::clientDescriptorList() + listBefore);
    report.expect(blocksAfter == blocksBefore, "live blocks " + std::to_string(blocksBefore) +
                                                   " -> " + std::to_string(blocksAfter));
    if (perCall > 0 && fault.from != Caller::Test)
        report.expect(injected > 0, "no failure was injected");
    return report.text();
}

struct Row {
    const Entry *entry;
    const Injected *fault;
    const Situation *situation;
};

class FaultRows : public harness::RootedTest {};

TEST_F(FaultRows, EveryEntryUnderEveryFailureLeavesNoDescriptorAndNoBlock) {
    // KOVALOG_FAULT_ROWS=short (the valgrind run): the faults against the
    // first situation only, every situation without a fault.
    const char *rowsSetting = std::getenv("KOVALOG_FAULT_ROWS");
    const bool shortRun = rowsSetting != nullptr && std::string(rowsSetting) == "short";
    int rows = 0;
    for (const auto &entry : entries())
        for (const auto &fault : injections())
            for (const auto &situation : situations()) {
                // The peers' situations with no injected fault, and every fault
                // with the peers up; the rest adds nothing.
                const bool peersUp = &situation == &situations()[0];
                const bool loadPaths =
                    std::string(situation.name) == "peers_up_traditional_no_levels" ||
                    std::string(situation.name) == "level_section_missing";
                if (!peersUp && std::string(fault.name) != "none" && (shortRun || !loadPaths))
                    continue;
                ++rows;
                const std::string problems =
                    reliability::inChild([&] { return runRow(root, entry, fault, situation); });
                EXPECT_EQ(problems, "")
                    << entry.name << " / " << fault.name << " / " << situation.name;
            }
    EXPECT_GT(rows, 0);
}

// The daemon or syslog gone for good: a long run of calls that all fail
// keeps the descriptor count and the heap flat.
struct FailingRun {
    const char *name;
    bool daemon;
    bool syslogd;
    std::function<int()> call;
    int expected;
};

class ManyFailingCalls : public harness::RootedTest {};

TEST_F(ManyFailingCalls, KeepDescriptorsAndHeapFlat) {
    const long calls = reliability::envCount("KOVALOG_FAILING_CALLS", 100000);
    root.writeClientConf("server_format=ietf\n");
    root.writeLevelConf(kLevels);
    const std::vector<FailingRun> runs = {
        {"core entry, no daemon", false, true,
         [] { return KOVALogXferLog("192.0.2.7", "u", "upload", 1, "/a", 0, 4); }, -1},
        {"SMB entry, no daemon", false, true,
         [] { return KOVALogSMBXferLog("::ffff:192.0.2.7", "u", "read", 1, "/a", 0); }, -1},
        {"FTP entry, no daemon", false, true,
         [] { return KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/a", 0, 0); }, -1},
        {"FTP entry, no syslog", true, false,
         [] { return KOVALogFTPXferLog("192.0.2.7", "u", "upload", 1, "/a", 0, 0); }, -1},
        {"SyslogSend, no syslog", true, false,
         [] { return SyslogSend("192.0.2.7", "u", "upload", 1, "/a", 0, 4); }, -1},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.name);
        const std::string problems = reliability::inChild([&] {
            ChildReport report;
            std::optional<harness::DatagramReceiver> daemon;
            if (run.daemon)
                daemon.emplace(root.daemonSocketPath(), true);
            std::optional<harness::SyslogListener> syslogd;
            if (run.syslogd)
                syslogd.emplace(root.syslogSocketPath());
            report.expect(run.call() == run.expected, "first call");
            harness::clearSyslog();
            const int fdsBefore = reliability::clientDescriptorCount();
            const long blocksBefore = harness::liveBlocks(Caller::Any);
            long wrong = 0;
            for (long i = 0; i < calls; ++i) {
                if (run.call() != run.expected)
                    ++wrong;
                if (i % 1000 == 0)
                    harness::clearSyslog();
            }
            report.expect(wrong == 0, std::to_string(wrong) + " calls did not fail");
            const int fdsAfter = reliability::clientDescriptorCount();
            const long blocksAfter = harness::liveBlocks(Caller::Any);
            report.expect(fdsAfter == fdsBefore, "descriptors " + std::to_string(fdsBefore) +
                                                     " -> " + std::to_string(fdsAfter));
            report.expect(blocksAfter == blocksBefore, "live blocks " +
                                                           std::to_string(blocksBefore) + " -> " +
                                                           std::to_string(blocksAfter));
            return report.text();
        });
        EXPECT_EQ(problems, "");
    }
}

}  // namespace

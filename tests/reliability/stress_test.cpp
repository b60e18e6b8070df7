// Sixteen host threads storming the entries at once (the WebDAV, SMB with a
// level table, SMB permission change, FTP and web file manager services of
// one threaded server): every record arrives once and intact, the host's
// SIGPIPE action is the host's afterwards, and the library keeps only its
// three connections.
#include "harness/event_model.h"
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <atomic>
#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Drives several logging entries from many threads at once and balances what was sent against what
// arrived. Each thread runs logEvent over its own numbers and keeps the result and the record each
// call should give; these are tallied only after the join, then held against the daemon's
// datagrams. Thread and event number are part of each path, so no two expected records are alike,
// and a lost, doubled or damaged record can be told from the others.
constexpr int kThreads = 16;

// One event of thread t, number i: the call and the record it must give
// (empty: the level table drops it).
struct Event {
    int result;
    std::string expected;
};

// The event number picks the entry, so a thread goes through the six cases in turn: event 8 takes
// case 2, event 9 case 3. The call and its expected record are built from the same values.
Event logEvent(int t, int i) {
    const std::string user = "u" + std::to_string(t);
    const std::string path = "/share/t" + std::to_string(t) + "/e" + std::to_string(i) + ".bin";
    // Thread 3's event 5 gets size 3000005, so the size also names its event.
    const uint64_t size = static_cast<uint64_t>(t) * 1000000 + static_cast<uint64_t>(i);
    switch (i % 6) {
    case 0:
        return {KOVALogWebDAVXferLog("2001:db8::7", user.c_str(), "put", size, path.c_str(), 0),
                harness::record(4, "2001:db8::7", user, "put", size, path, 0)};
    case 1:
        // An IPv4 address mapped into IPv6 is expected in the record in its plain IPv4 form.
        return {KOVALogSMBXferLog("::ffff:192.0.2.7", user.c_str(), "write", size, path.c_str(), 0),
                harness::record(5, "192.0.2.7", user, "write", size, path, 0)};
    case 2:  // not enabled by the level table
        return {KOVALogSMBXferLog("192.0.2.8", user.c_str(), "delete", size, path.c_str(), 1), ""};
    case 3: {
        unsigned char acl[1 + (sizeof(int) * 2)];
        acl[0] = static_cast<unsigned char>(i % 7);
        // The bytes depend on thread, event and position, so that data mixed up between threads
        // would show: thread 2, event 3, k = 1 gives 62 + 3 + 1 = 66.
        for (size_t k = 1; k < sizeof acl; ++k)
            acl[k] = static_cast<unsigned char>((t * 31 + i + k) & 0xff);
        PermChgRecord change{};
        change.ip = "fe80::1%eth0";
        change.user = user.c_str();
        change.event = "permission change";
        change.path = path.c_str();
        // The change holds plain pointers to acl, user and path; these locals must live until the
        // call below returns.
        change.acl = acl;
        change.aclLength = sizeof acl;
        change.isDir = 1;
        change.size = size;
        XferLogPlugin plugin{&change, nullptr, nullptr};
        const int result = KOVALogSMBPermChgLog(&plugin);
        // The record is expected without the address's zone (%eth0), and with the ACL in base64 as
        // one more tab-separated field at its end.
        return {result, harness::record(5, "fe80::1", user, "permission change", size, path, 1) +
                            "\t" + harness::base64(acl, sizeof acl)};
    }
    case 4:
        return {
            KOVALogFTPXferLog("198.51.100.23", user.c_str(), "upload", size, path.c_str(), 0, 0),
            harness::record(1, "198.51.100.23", user, "upload", size, path, 0)};
    default:
        return {KOVALogHUBFMXferLog("203.0.113.9", user.c_str(), "download", size, path.c_str(), 0),
                harness::record(3, "203.0.113.9", user, "download", size, path, 0)};
    }
}

using reliability::HostAction;
using reliability::hostHandler;
using reliability::hostSigpipes;
using reliability::kRestorerFlag;

class ThreadStorm : public harness::RootedTest, public ::testing::WithParamInterface<HostAction> {};

TEST_P(ThreadStorm, EveryRecordArrivesOnceAndIntactAndTheHostKeepsItsSigpipeAction) {
    const long perThread = reliability::envCount("KOVALOG_STRESS_EVENTS", 2000);
    root.writeClientConf("server_format=ietf\n");
    root.writeLevelConf("[SmbGate]\nwrite=1\npermission change=1\ndelete=0\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    harness::SyslogListener syslogd(root.syslogSocketPath());

    ASSERT_TRUE(reliability::installHostAction(GetParam()));
    const int fdsBefore = reliability::clientDescriptorCount();

    // Sized for all threads up front: each thread fills only its own element, so no lock is
    // needed, and the main thread reads them after the join.
    std::vector<std::vector<Event>> made(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            made[t].reserve(static_cast<size_t>(perThread));
            ready.fetch_add(1);
            // Threads hold here until all are ready, so that the early ones do not finish much of
            // their work alone.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                made[t].push_back(logEvent(t, i));
        });
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go.store(true);
    for (auto &thread : threads)
        thread.join();

    std::map<std::string, int> expected;
    long failed = 0, logged = 0;
    for (const auto &events : made)
        for (const auto &event : events) {
            // Events the level table drops count here too: their call must also return 0.
            if (event.result != 0)
                ++failed;
            // With 2000 events a thread, 333 fall in case 2 and give no record, which leaves 1667
            // for each thread and 26672 in all.
            if (!event.expected.empty()) {
                ++expected[event.expected];
                ++logged;
            }
        }
    EXPECT_EQ(failed, 0) << harness::syslogDump();

    // Every datagram is one whole expected record, each exactly once.
    long received = 0, unexpected = 0, duplicated = 0;
    std::string firstUnexpected;
    std::map<std::string, int> seen;
    while (received < logged) {
        auto datagram = daemon.receive(10s);
        // A lost record ends the loop by this timeout and then shows as a count below logged,
        // instead of a hang.
        if (!datagram)
            break;
        ++received;
        // Looked up with count first, since indexing either map with an unknown record would add
        // it and spoil the size check on seen.
        if (expected.count(*datagram) == 0) {
            if (unexpected++ == 0)
                firstUnexpected = harness::visible(*datagram);
        } else if (++seen[*datagram] > expected[*datagram]) {
            ++duplicated;
        }
    }
    // Picks up what comes after the expected number; a surplus copy counts as unexpected here, not
    // as duplicated.
    for (auto &datagram : daemon.receiveAll(300ms)) {
        ++received;
        if (expected.count(datagram) == 0 || ++seen[datagram] > expected[datagram])
            ++unexpected;
    }
    EXPECT_EQ(received, logged);
    EXPECT_EQ(unexpected, 0) << "first: " << firstUnexpected;
    EXPECT_EQ(duplicated, 0);
    // The total alone would hide one lost record made up for by one doubled; the number of
    // different records does not.
    EXPECT_EQ(static_cast<long>(seen.size()), logged);

    // Each logged event was forwarded once to syslog, and nothing failed.
    EXPECT_EQ(static_cast<long>(syslogd.allMessages(300ms).size()), logged);
    EXPECT_EQ(syslogd.framingErrors(), 0);
    EXPECT_EQ(harness::countMessages(LOG_ERR), 0) << harness::syslogDump();

    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, GetParam().handler);
    // The restorer flag is masked out, as the action read back may carry it on top of the flags
    // the host set.
    EXPECT_EQ(now.sa_flags & ~kRestorerFlag, GetParam().flags);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR2), 1);
    EXPECT_EQ(hostSigpipes, 0);
    // The core connection and the FTP entry's two stay open; nothing else.
    EXPECT_EQ(reliability::clientDescriptorCount(), fdsBefore + 3)
        << reliability::clientDescriptorList();
}

INSTANTIATE_TEST_SUITE_P(HostActions, ThreadStorm,
                         ::testing::Values(HostAction{"Ignored", SIG_IGN, 0},
                                           HostAction{"Handler", hostHandler, SA_RESTART}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

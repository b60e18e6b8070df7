// A real rsyslogd restarted several times during an FTP session's stream of
// events: the transfer records never stop, and each restart costs exactly
// the one forwarding that found the broken pipe.
#include "../integration/rsyslog_daemon.h"
#include "harness/harness.h"
#include "kovalog.h"
#include "reliability_support.h"

#include <csignal>
#include <set>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using integration::RsyslogDaemon;
using namespace std::chrono_literals;

using reliability::hostHandler;
using reliability::hostSigpipes;

// Sends a numbered run of FTP transfer events while rsyslog is restarted under it, and keeps two
// lists: the records the log daemon must get, one for each event, and the paths rsyslog must have
// written, without the event that follows each restart. All earlier paths must be in rsyslog's
// output before it is stopped, or a loss could not be pinned on the broken connection. Both lists
// are compared whole and in order at the end.
class RsyslogRestarts : public harness::RootedTest {};

TEST_F(RsyslogRestarts, FtpForwardingResumesAfterEachBrokenPipeAndRecordsNeverStop) {
    if (!RsyslogDaemon::available())
        GTEST_SKIP() << RsyslogDaemon::kBinary << " is not installed";
    root.writeClientConf("server_format=ietf\n");
    harness::DatagramReceiver daemon(root.daemonSocketPath(), true);
    RsyslogDaemon rsyslog(root);
    ASSERT_TRUE(rsyslog.start()) << rsyslog.diagnostics();
    struct sigaction host {};
    host.sa_handler = hostHandler;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &host, nullptr), 0);

    constexpr int kEvents = 160;
    // Events 40, 80 and 120 are the ones lost to rsyslog, so of 160 events it must show 157, while
    // the log daemon gets all 160.
    const std::set<int> restartBefore = {40, 80, 120};
    std::vector<std::string> expectedRecords;
    std::vector<std::string> expectedForwarded;
    int lostReported = 0;
    for (int i = 0; i < kEvents; ++i) {
        if (restartBefore.count(i)) {
            // Everything forwarded so far is in before the stop.
            ASSERT_EQ(rsyslog.lines(10s, expectedForwarded.size()).size(), expectedForwarded.size())
                << rsyslog.diagnostics();
            ASSERT_TRUE(rsyslog.restart()) << rsyslog.diagnostics();
        }
        const std::string path = "/pub/stream/f" + std::to_string(i);
        // Emptied before each call, so that a write error found below belongs to this event and
        // not to an earlier one.
        harness::clearSyslog();
        ASSERT_EQ(
            KOVALogFTPXferLog("198.51.100.23", "ftpuser", "upload", 1000u + i, path.c_str(), 0, 0),
            0)
            << harness::syslogDump();
        expectedRecords.push_back(
            harness::record(1, "198.51.100.23", "ftpuser", "upload", 1000u + i, path, 0));
        if (restartBefore.count(i)) {
            // The kept connection's peer is gone: this one forwarding is lost.
            if (harness::hasMessage(LOG_ERR, "Fail to write socket"))
                ++lostReported;
        } else {
            expectedForwarded.push_back(path);
        }
    }
    EXPECT_EQ(lostReported, static_cast<int>(restartBefore.size()));

    EXPECT_EQ(daemon.receiveAll(500ms), expectedRecords);

    // The result is dropped on purpose: if lines are still missing after the wait, the comparison
    // of the full lists below shows which.
    rsyslog.lines(10s, expectedForwarded.size());
    rsyslog.stop();
    std::vector<std::string> forwarded;
    for (const auto &message : rsyslog.lines(0ms, 0)) {
        EXPECT_TRUE(message.ok) << message.line;
        forwarded.push_back(message.field("fname"));
    }
    EXPECT_EQ(forwarded, expectedForwarded) << rsyslog.diagnostics();

    EXPECT_EQ(hostSigpipes, 0);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &hostHandler);
}

}  // namespace

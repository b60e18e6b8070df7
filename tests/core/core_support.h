// Shared by the core entry's tests: the usual event, the library's daemon
// connections found by their peer, and the "fileoperationlogxfer (LINE) ..."
// texts taken apart.
#ifndef KOVALOG_TESTS_CORE_SUPPORT_H
#define KOVALOG_TESTS_CORE_SUPPORT_H

#include "harness/harness.h"
#include "harness/probes.h"
#include "kovalog.h"

#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace core {

using namespace std::chrono_literals;
using harness::Call;
using harness::Caller;
using harness::errorText;
using harness::isOpen;
using harness::socketType;
using harness::waitUntil;

// The usual event and the 29 bytes it becomes.
inline int logEvent(const char *ip = "10.0.0.7") {
    return KOVALogXferLog(ip, "u1", "e1", 1024, "/a/b", 0, 4);
}
inline const std::string kRecord = harness::tabs({"<4>10.0.0.7", "u1", "e1", "1024", "/a/b", "0"});

inline int sendRecord(const std::string &bytes) { return XferLogSend(bytes.data(), bytes.size()); }

// Datagram sockets of this process connected to the root's log daemon. The
// receiver's own socket is bound, never connected, so these are the library's.
inline std::vector<int> daemonConnections(const harness::TestRoot &root) {
    return harness::connectedTo(root.daemonSocketPath(), SOCK_DGRAM);
}

// The library's one daemon connection, or -1 when there is not exactly one.
inline int cachedSocket(const harness::TestRoot &root) {
    const auto fds = daemonConnections(root);
    return fds.size() == 1 ? fds[0] : -1;
}

// The LINE of "fileoperationlogxfer (LINE) rest", or nullopt when text is
// not exactly that.
inline std::optional<int> lineOf(std::string_view text, std::string_view rest) {
    return harness::lineBetween(text, "fileoperationlogxfer (", ") ", rest);
}

// The next send goes out on a connection opened for it (one socket call),
// reaches daemon and logs nothing; counts and capture are cleared first.
inline void expectSendOpensANewConnection(harness::DatagramReceiver &daemon) {
    harness::resetCounts();
    harness::clearSyslog();
    EXPECT_EQ(sendRecord(kRecord), 0);
    EXPECT_EQ(daemon.receive(), kRecord);
    EXPECT_EQ(harness::callCount(Call::Socket, Caller::Kovalog), 1);
    EXPECT_TRUE(harness::syslogRecords().empty()) << harness::syslogDump();
}

// The captured records' levels and texts, in order, for whole-list checks.
struct Logged {
    int level;
    std::string text;
    bool operator==(const Logged &) const = default;
};
inline std::vector<Logged> logged() {
    std::vector<Logged> out;
    for (const auto &r : harness::syslogRecords())
        out.push_back({r.level, r.text});
    return out;
}

inline std::ostream &operator<<(std::ostream &os, const Logged &l) {
    return os << "<" << l.level << "> " << l.text;
}

// The parameters of the messages that carry a unit and line.
inline const std::string kNoDaemon =
    "Failed to connect to /var/run/kovalogd (" + errorText(ENOENT) + ")";
inline constexpr std::string_view kOpenFailed = "KOVALogSocketOpen Failed";
inline constexpr std::string_view kBadParameter = "Bad parameter.";

class CoreTest : public harness::RootedTest {};

}  // namespace core

#endif

// Shared by the FTP entry's tests: the entry called with the usual event,
// the process's sockets found by their peer, and the "ftpxfer (LINE) ..."
// texts taken apart.
#ifndef KOVALOG_TESTS_FTP_SUPPORT_H
#define KOVALOG_TESTS_FTP_SUPPORT_H

#include "harness/harness.h"
#include "harness/probes.h"
#include "kovalog.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ftp {

using namespace std::chrono_literals;
using harness::Call;
using harness::Caller;
using harness::errorText;
using harness::isOpen;
using harness::socketType;
using harness::waitUntil;

// The usual event and the 29 bytes it becomes.
inline int logEvent(const char *ip = "10.0.0.7") {
    return KOVALogFTPXferLog(ip, "u1", "e1", 1024, "/a/b", 0, 0);
}
inline int connectOnly() { return KOVALogFTPXferLog(nullptr, nullptr, nullptr, 0, nullptr, 0, 1); }
inline const std::string kRecord = harness::tabs({"<1>10.0.0.7", "u1", "e1", "1024", "/a/b", "0"});

// Sockets of this process connected to one of the root's two peers. The
// peers' own sockets are bound or accepted, never connected to these paths,
// so what is found here belongs to the library.
struct Connections {
    std::vector<int> toDaemon;  // datagram, to ROOT/var/run/kovalogd
    std::vector<int> toSyslog;  // stream, to ROOT/var/run/syslog
};

inline Connections connections(const harness::TestRoot &root) {
    return {harness::connectedTo(root.daemonSocketPath(), SOCK_DGRAM),
            harness::connectedTo(root.syslogSocketPath(), SOCK_STREAM)};
}

// The single connection of each kind, or -1 when there is not exactly one.
inline int onlyOne(const std::vector<int> &fds) { return fds.size() == 1 ? fds[0] : -1; }

// The LINE of "ftpxfer (LINE) rest", or nullopt when text is not that.
inline std::optional<int> lineOf(std::string_view text, std::string_view rest) {
    return harness::lineBetween(text, "ftpxfer (", ") ", rest);
}

// The one captured record, when there is exactly one.
inline std::optional<harness::SyslogRecord> onlyRecord() {
    auto records = harness::syslogRecords();
    if (records.size() != 1)
        return std::nullopt;
    return records[0];
}

// Socket calls made by libkovalog, and the writes of the platform's syslog
// writer on its behalf (the peers' own calls are not counted).
inline long socketWork() {
    return harness::callCount(Call::Socket, Caller::Kovalog) +
           harness::callCount(Call::Connect, Caller::Kovalog) +
           harness::callCount(Call::Write, Caller::Kovalog) +
           harness::callCount(Call::Writev, Caller::Kovalog) +
           harness::callCount(Call::Writev, Caller::Kovasdk) +
           harness::callCount(Call::Close, Caller::Kovalog);
}

class FtpTest : public harness::RootedTest {};

}  // namespace ftp

#endif

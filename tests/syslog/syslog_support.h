// Shared by the syslog forwarding tests: one event and the two entries that
// forward it, the texts the library logs, and sockets the test owns.
#ifndef KOVALOG_TESTS_SYSLOG_SUPPORT_H
#define KOVALOG_TESTS_SYSLOG_SUPPORT_H

#include "harness/harness.h"
#include "harness/probes.h"
#include "harness/sys.h"
#include "kovalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace syslogtest {

using namespace std::chrono_literals;
using harness::Call;
using harness::Caller;

struct Event {
    std::string ip = "192.0.2.7";
    std::string user = "alice";
    std::string event = "read";
    uint64_t size = 2048;
    std::string path = "/share/docs/a.txt";
    int isDir = 0;
    int protocol = 5;
};

inline int send(const Event &e) {
    return SyslogSend(e.ip.c_str(), e.user.c_str(), e.event.c_str(), e.size, e.path.c_str(),
                      e.isDir, e.protocol);
}

inline int sendByFd(int fd, const Event &e) {
    return SyslogSendByFd(fd, e.ip.c_str(), e.user.c_str(), e.event.c_str(), e.size, e.path.c_str(),
                          e.isDir, e.protocol);
}

// What the library logged, in order (the test's own syslog calls left out).
inline std::vector<harness::SyslogRecord> libraryLog() {
    std::vector<harness::SyslogRecord> out;
    for (auto &r : harness::syslogRecords())
        if (r.caller == Caller::Kovalog)
            out.push_back(r);
    return out;
}

// True when the library logged exactly one record, at LOG_ERR, matching pattern.
inline ::testing::AssertionResult loggedOnly(const std::string &pattern) {
    const auto log = libraryLog();
    if (log.size() != 1)
        return ::testing::AssertionFailure()
               << "expected one record matching " << pattern << ", got:\n"
               << harness::syslogDump();
    if (log[0].level != LOG_ERR || !std::regex_match(log[0].text, std::regex(pattern)))
        return ::testing::AssertionFailure() << "expected LOG_ERR \"" << pattern << "\", got level "
                                             << log[0].level << " \"" << log[0].text << "\"";
    return ::testing::AssertionSuccess();
}

// "fileoperationlogxfer (LINE) " then what follows, as a regex.
inline std::string unitPrefixed(const std::string &rest) {
    return R"(fileoperationlogxfer \(\d+\) )" + rest;
}

inline std::string regexQuote(const std::string &text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A stream connection of the test's own to path, made with the real libc
// calls so that it is neither counted nor failed. -1 on failure.
inline int connectStream(const std::string &path) {
    const int fd = harness::sys::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (harness::sys::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        harness::sys::close(fd);
        return -1;
    }
    return fd;
}

// Descriptors of this process, less the peer's own (bound at its path): the
// listener accepts and closes on its own thread, so call its settle() first
// for a count that does not depend on when it ran.
using harness::descriptorsBesides;
using harness::isOpen;

inline std::string hostName() {
    char name[1024] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

}  // namespace syslogtest

#endif

/*
 * Finds an unused loopback TCP port, probes whether one accepts connections, and rewrites text in
 * place.
 */
#include "rsyslog_process.h"

#include "harness/sys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace relay {

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so the port is not reserved for the caller; -1 means a step failed.
int freeLoopbackPort() {
    int fd = harness::sys::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        harness::sys::close(fd);
    return port;
}

bool connectsLoopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int fd = harness::sys::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = harness::sys::connect(fd, reinterpret_cast<const sockaddr *>(&address),
                                    sizeof address) == 0;
    harness::sys::close(fd);
    return ok;
}

// The search resumes behind the inserted text, so a replacement containing from is not expanded
// again: "a" to "aa" turns "aba" into "aabaa". An empty from would match forever.
bool replaceAll(std::string &text, const std::string &from, const std::string &to) {
    bool found = false;
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

}  // namespace relay

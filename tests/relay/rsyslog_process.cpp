/*
 * Picks a loopback port for a daemon and checks who answers on it, using plain sockets and the
 * text tables under /proc. A successful connect shows only that some process listens, so the
 * ownership check goes from port to socket inode and from inode to the descriptors of one process.
 * The text replacement stands apart and edits its argument in place.
 */
#include "rsyslog_process.h"

#include "harness/sys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace relay {

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back; -1 means a
// step failed. The socket is closed before returning, so nothing reserves the port afterwards.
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

bool listensOnLoopback(pid_t pid, int port) {
    // /proc/net/tcp: "sl local rem st ... uid timeout inode", addresses in
    // hexadecimal (127.0.0.1 is 0100007F), state 0A is LISTEN.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line, listener;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (address == local && state == "0A")
            listener = "socket:[" + inode + "]";
    }
    if (listener.empty())
        return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = ::opendir(folder.c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(fds)) {
        char target[64];
        const std::string link = folder + "/" + entry->d_name;
        // readlink adds no terminator, hence the length n; "." and ".." are no links, give -1 and
        // are skipped.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == listener)
            found = true;
    }
    ::closedir(fds);
    return found;
}

bool replaceAll(std::string &text, const std::string &from, const std::string &to) {
    bool found = false;
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" turns "aa" into "aaaa" and ends.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        found = true;
    }
    return found;
}

}  // namespace relay

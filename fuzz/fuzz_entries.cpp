// Every entry with arbitrary texts, sizes and flags, through the real
// sockets of a private root (kovaroot moves the fixed paths there; a
// datagram socket and a syslog listener of this process are the peers).
// Every entry that writes a plain transfer record (all but the permission
// change) must write exactly the fields, cut at 5119 bytes, for a numeric
// address (after the entry's own normalisation), and nothing at all
// otherwise; an SMB event its level table does not enable writes nothing
// and succeeds.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kovalog.h"

namespace {

int daemonFd = -1, syslogFd = -1;
std::vector<int> syslogClients;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "fuzz_entries: %s (%s)\n", what, std::strerror(errno));
    std::abort();
}

int bound(const std::string &path, int type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        die("root path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        die("bind");
    if (type == SOCK_STREAM && ::listen(fd, 128) != 0)
        die("listen");
    return fd;
}

void makeDirs(const std::string &root, const char *relative) {
    std::string path = root;
    for (const char *p = relative; *p; ++p) {
        if (*p == '/' && path.size() > root.size())
            ::mkdir(path.c_str(), 0755);
        path += *p;
    }
    ::mkdir(path.c_str(), 0755);
}

void writeFile(const std::string &path, const char *text) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        die("config");
    std::fputs(text, file);
    std::fclose(file);
}

std::vector<std::string> datagrams() {
    std::vector<std::string> all;
    static char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(daemonFd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            break;
        all.emplace_back(buffer, static_cast<size_t>(n));
    }
    return all;
}

// Takes whatever the syslog side holds, so that no write ever waits.
void drainSyslog() {
    for (;;) {
        const int fd = ::accept4(syslogFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        syslogClients.push_back(fd);
    }
    static char buffer[16 * 1024];
    for (size_t i = 0; i < syslogClients.size();) {
        ssize_t n;
        while ((n = ::read(syslogClients[i], buffer, sizeof buffer)) > 0) {
        }
        if (n == 0) {
            ::close(syslogClients[i]);
            syslogClients.erase(syslogClients.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

bool numeric(const std::string &ip) {
    unsigned char address[16];
    return inet_pton(AF_INET, ip.c_str(), address) == 1 ||
           inet_pton(AF_INET6, ip.c_str(), address) == 1;
}

// The address as the AFP and SMB entries pass it on: a mapped IPv4 address
// without its prefix, otherwise the text before a zone, kept to 255 bytes.
std::string normalized(const std::string &ip) {
    const std::string mapped = "::ffff:";
    if (ip.compare(0, mapped.size(), mapped) == 0)
        return ip.substr(mapped.size());
    const size_t zone = ip.find('%');
    return zone == std::string::npos ? ip : ip.substr(0, zone < 255 ? zone : 255);
}

// The events the level file of LLVMFuzzerInitialize enables for SMB.
bool smbEnabled(const std::string &event) {
    return event == "read" || event == "write" || event == "permission change";
}

// A call that writes one transfer record returned result: for a numeric
// address exactly the record of these fields and success, otherwise
// nothing and -1.
void checkRecord(int result, int protocol, const std::string &ip, const std::string &user,
                 const std::string &event, uint64_t size, const std::string &path, int isDir) {
    const auto got = datagrams();
    if (numeric(ip)) {
        char expected[5120];
        std::snprintf(expected, sizeof expected, "<%d>%s\t%s\t%s\t%llu\t%s\t%d", protocol,
                      ip.c_str(), user.c_str(), event.c_str(),
                      static_cast<unsigned long long>(size), path.c_str(), isDir);
        if (result != 0 || got.size() != 1 || got[0] != expected)
            std::abort();
    } else if (result != -1 || !got.empty()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Never the machine's paths: only inside a root the redirector moves to.
    const char *root = std::getenv("KOVALOG_ROOT");
    if (root == nullptr || dlsym(RTLD_DEFAULT, "kovaroot_active") == nullptr) {
        std::fprintf(stderr,
                     "fuzz_entries: run with KOVALOG_ROOT set and libkovaroot.so in "
                     "LD_PRELOAD (scripts/fuzz does)\n");
        std::abort();
    }
    const std::string r = root;
    makeDirs(r, "/var/run");
    makeDirs(r, "/usr/kova/etc");
    makeDirs(r, "/var/packages/EventDepot/etc");
    writeFile(r + "/var/packages/EventDepot/etc/client.conf", "server_format=ietf\n");
    writeFile(r + "/usr/kova/etc/xferloglevel.conf",
              "[SmbGate]\nread=1\nwrite=1\npermission change=1\n");
    daemonFd = bound(r + "/var/run/kovalogd", SOCK_DGRAM);
    syslogFd = bound(r + "/var/run/syslog", SOCK_STREAM);
    return 0;
}

// Input: entry selector, isDir, size, then ip, user, event, path (and an
// ACL for the permission change), separated by NULs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t which = input.number<uint8_t>();
    const int isDir = input.number<int8_t>();
    const uint64_t fileSize = input.number<uint64_t>();
    const std::string ip = input.text(), user = input.text(), event = input.text(),
                      path = input.text(), acl = input.text();

    int result = 0;
    switch (which % 10) {
    case 0: {
        const int protocol = 1 + which / 10 % 7;
        result = KOVALogXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                isDir, protocol);
        checkRecord(result, protocol, ip, user, event, fileSize, path, isDir);
        break;
    }
    case 1:
        result = KOVALogHUBFMXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize,
                                     path.c_str(), isDir);
        checkRecord(result, 3, ip, user, event, fileSize, path, isDir);
        break;
    case 2:
        result = KOVALogWebDAVXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize,
                                      path.c_str(), isDir);
        checkRecord(result, 4, ip, user, event, fileSize, path, isDir);
        break;
    case 3:
        result = KOVALogTFTPXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                    isDir);
        checkRecord(result, 7, ip, user, event, fileSize, path, isDir);
        break;
    case 4:
        result = KOVALogAFPXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                   isDir);
        checkRecord(result, 6, normalized(ip), user, event, fileSize, path, isDir);
        break;
    case 5:
        result = KOVALogSMBXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                   isDir);
        if (smbEnabled(event))
            checkRecord(result, 5, normalized(ip), user, event, fileSize, path, isDir);
        else if (result != 0 || !datagrams().empty())
            std::abort();
        break;
    case 6: {
        PermChgRecord change{};
        change.ip = ip.c_str();
        change.user = user.c_str();
        change.event = event.c_str();
        change.path = path.c_str();
        change.acl = reinterpret_cast<const unsigned char *>(acl.data());
        change.aclLength = static_cast<uint32_t>(acl.size());
        change.isDir = isDir;
        change.size = fileSize;
        XferLogPlugin plugin{&change, nullptr, nullptr};
        result = KOVALogSMBPermChgLog(&plugin);
        if (change.ip != ip.c_str())
            std::abort();  // the caller's pointer is back
        break;
    }
    case 7:
        result = KOVALogFTPXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                   isDir, 0);
        checkRecord(result, 1, ip, user, event, fileSize, path, isDir);
        break;
    case 8:
        result = SyslogSend(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(), isDir,
                            1 + which / 10 % 7);
        break;
    default: {
        char text[64];
        std::memset(text, 0x5a, sizeof text);
        const int room = which / 10 % 40;
        ConvertFileSize(static_cast<int64_t>(fileSize), text, room);
        for (int i = room; i < static_cast<int>(sizeof text); ++i)
            if (text[i] != 0x5a)
                std::abort();
        if (room > 0 && std::memchr(text, '\0', static_cast<size_t>(room)) == nullptr)
            std::abort();
        break;
    }
    }
    if (result != 0 && result != -1)
        std::abort();
    for (const auto &d : datagrams())
        if (d.size() > 5119 + 1 + 5394)
            std::abort();
    drainSyslog();
    return 0;
}

// Every entry with arbitrary texts, sizes and flags, through the real
// sockets of a private root (kovaroot moves the fixed paths there; a
// datagram socket and a syslog listener of this process are the peers).
// Each call is checked against a model of what it must send (the tests'
// harness/event_model.h, with the size text of harness/c_library_reference.h):
//  - the entries that write a plain transfer record: exactly the fields, cut
//    at KOVALOG_MAX_RECORD_BYTES, for a numeric address (after the entry's
//    own normalisation), and nothing at all otherwise; an SMB event its
//    level table does not enable writes nothing and succeeds;
//  - the permission change: the level table, then the caller's filter
//    (called once, seeing the normalised address in the record), then null
//    texts (-1, error 0x0D00 recorded), then an ACL too long to encode (-1,
//    the error state set), else the record with the ACL in Base64 as its
//    seventh column, cut at KOVALOG_MAX_PERMCHG_RECORD_BYTES, for any
//    address; the caller's record comes back as it was;
//  - every call that logged an event forwarded it as exactly one syslog
//    frame (RFC 5424, as client.conf says): user.info, the protocol's tag,
//    the structured-data element with every value escaped, and the message
//    text cut at KOVALOG_MAX_MESSAGE_BYTES; SyslogSend with a protocol
//    outside 1 to 7 sends nothing and fails; nothing else reaches syslog;
//  - the size text: the model's text, cut to the room given, and nothing
//    written beyond it.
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
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "harness/c_library_reference.h"
#include "harness/event_model.h"
#include "harness/syslog_message.h"
#include "kovacore.h"
#include "kovalog.h"
#include "kovaroot/root_folders.h"
#include "syslog_receiver.h"

namespace {

using harness::Event;

int daemonFd = -1;
fuzz::SyslogReceiver syslogSide;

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

// The address as the AFP, SMB and permission-change entries pass it on: a
// mapped IPv4 address without its prefix, otherwise the text before a
// zone, kept to 255 bytes.
std::string normalized(const std::string &ip) {
    const std::string mapped = "::ffff:";
    if (ip.compare(0, mapped.size(), mapped) == 0)
        return ip.substr(mapped.size());
    const size_t zone = ip.find('%');
    return zone == std::string::npos ? ip : ip.substr(0, zone < 255 ? zone : 255);
}

std::string fileSizeText(const Event &e) {
    return harness::printfSizeText(static_cast<int64_t>(e.size));
}

bool numeric(const std::string &ip) {
    unsigned char address[16];
    return inet_pton(AF_INET, ip.c_str(), address) == 1 ||
           inet_pton(AF_INET6, ip.c_str(), address) == 1;
}

// The events the level file of LLVMFuzzerInitialize enables for SMB.
bool smbEnabled(const std::string &event) {
    return event == "read" || event == "write" || event == "permission change";
}

// A call that writes one transfer record returned result: for a numeric
// address exactly the record of the event and success, otherwise nothing
// and -1. Gives the event when it was logged, and so must be forwarded.
std::optional<Event> checkRecord(int result, const Event &e) {
    const auto got = datagrams();
    if (numeric(e.ip)) {
        if (result != 0 || got.size() != 1 ||
            got[0] != harness::transferRecord(e).substr(0, KOVALOG_MAX_RECORD_BYTES))
            std::abort();
        return e;
    }
    if (result != -1 || !got.empty())
        std::abort();
    return std::nullopt;
}

// The event, forwarded: exactly one frame of it. Not forwarded: none.
void checkSyslog(const std::optional<Event> &forwarded) {
    const auto frames = syslogSide.frames(forwarded ? 1 : 0);
    if (!forwarded) {
        if (!frames.empty())
            std::abort();
        return;
    }
    if (frames.size() != 1)
        std::abort();
    const harness::SyslogMessage m = harness::parseSyslog(frames[0]);
    const int userInfo = 1 * 8 + 6;
    if (!m.ok || m.pri != userInfo || m.version != 1 ||
        m.appName != harness::protocolTag(forwarded->protocol) ||
        m.procId != std::to_string(::getpid()) || m.msgId != "-" ||
        m.structuredData != harness::structuredData(*forwarded, fileSizeText(*forwarded)) ||
        m.message != harness::messageText(*forwarded, forwarded->path, fileSizeText(*forwarded)))
        std::abort();
}

// The caller's filter of a permission change: counts its calls, notes the
// address it found in the record, and answers as the input says.
struct FilterProbe {
    const PermChgRecord *record;
    int answer;
    int calls = 0;
    bool sawNull = false;
    std::string sawIp;
};

int probeFilter(void *arg) {
    auto *probe = static_cast<FilterProbe *>(arg);
    ++probe->calls;
    probe->sawNull = probe->record->ip == nullptr;
    if (!probe->sawNull)
        probe->sawIp = probe->record->ip;
    return probe->answer;
}

// The permission change's flags byte.
enum : uint8_t {
    kNoIp = 1,
    kNoUser = 2,
    kNoEvent = 4,
    kNoPath = 8,
    kNoAcl = 16,
    kFilter = 32,
    kFilterDrops = 64,
    kFilterNegative = 128,  // a negative answer lets the event through too
};

// A mark in the error state that only a newly recorded error replaces.
constexpr int kErrorMark = 0x7777;

// One permission change, checked; the event it must forward, if any.
std::optional<Event> logPermissionChange(Event e, uint8_t flags, const std::string &acl) {
    PermChgRecord change;
    std::memset(&change, 0, sizeof change);  // padding too: compared whole below
    change.ip = flags & kNoIp ? nullptr : e.ip.c_str();
    change.user = flags & kNoUser ? nullptr : e.user.c_str();
    change.event = flags & kNoEvent ? nullptr : e.event.c_str();
    change.path = flags & kNoPath ? nullptr : e.path.c_str();
    change.acl = flags & kNoAcl ? nullptr : reinterpret_cast<const unsigned char *>(acl.data());
    change.aclLength = static_cast<uint32_t>(acl.size());
    change.isDir = e.isDir;
    change.size = e.size;
    FilterProbe probe{&change, flags & kFilterDrops ? 0 : flags & kFilterNegative ? -3 : 1};
    const XferLogPlugin plugin{&change, flags & kFilter ? probeFilter : nullptr, &probe};

    KOLIBErrSetEx(kErrorMark, "mark", 1);
    PermChgRecord before;
    std::memcpy(&before, &change, sizeof change);
    const int result = KOVALogSMBPermChgLog(&plugin);
    if (std::memcmp(&before, &change, sizeof change) != 0)
        std::abort();  // the caller's record, ip pointer included, is back
    const auto got = datagrams();

    e.ip = normalized(e.ip);
    const bool enabled = change.event == nullptr || smbEnabled(e.event);
    const bool asked = enabled && (flags & kFilter);
    if (probe.calls != (asked ? 1 : 0))
        std::abort();
    if (asked && (change.ip == nullptr ? !probe.sawNull : probe.sawNull || probe.sawIp != e.ip))
        std::abort();  // the filter reads the normalised address from the record

    if (!enabled || (asked && probe.answer == 0)) {
        if (result != 0 || !got.empty() || KOLIBErrGet() != kErrorMark)
            std::abort();
        return std::nullopt;
    }
    if (flags & (kNoIp | kNoUser | kNoEvent | kNoPath)) {
        if (result != -1 || !got.empty() || KOLIBErrGet() != KOLIB_ERR_BAD_PARAMETER ||
            std::strcmp(KOLIBErrorGetFile(), "smbxfer") != 0)
            std::abort();
        return std::nullopt;
    }
    const bool hasAcl = change.acl != nullptr && !acl.empty();
    if (hasAcl && acl.size() > KOVALOG_MAX_ACL_BYTES) {
        if (result != -1 || !got.empty() || KOLIBErrGet() == kErrorMark)
            std::abort();
        return std::nullopt;
    }
    // No address check on this path: any address is recorded.
    const std::string expected =
        harness::transferRecord(e) + "\t" + (hasAcl ? harness::base64(acl) : std::string());
    if (result != 0 || got.size() != 1 ||
        got[0] != expected.substr(0, KOVALOG_MAX_PERMCHG_RECORD_BYTES) ||
        KOLIBErrGet() != kErrorMark)
        std::abort();
    return e;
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
    if (!kovaroot::makeRootFolders(root))
        die("mkdir");
    writeFile(r + "/var/packages/EventDepot/etc/client.conf", "server_format=ietf\n");
    writeFile(r + "/usr/kova/etc/xferloglevel.conf",
              "[SmbGate]\nread=1\nwrite=1\npermission change=1\n");
    daemonFd = bound(r + "/var/run/kovalogd", SOCK_DGRAM);
    syslogSide.listenOn(bound(r + "/var/run/syslog", SOCK_STREAM));
    return 0;
}

// Input: entry selector, isDir, size, then ip, user, event and path,
// separated by NULs; for the permission change then a flags byte and the
// ACL, every byte left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t which = input.number<uint8_t>();
    const int isDir = input.number<int8_t>();
    const uint64_t fileSize = input.number<uint64_t>();
    const std::string ip = input.text(), user = input.text(), event = input.text(),
                      path = input.text();
    const auto as = [&](int protocol, const std::string &address) {
        return Event{address, user, event, fileSize, path, isDir, protocol};
    };

    int result = 0;
    std::optional<Event> forwarded;
    switch (which % 10) {
    case 0: {
        const int protocol = 1 + which / 10 % 7;
        result = KOVALogXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                isDir, protocol);
        forwarded = checkRecord(result, as(protocol, ip));
        break;
    }
    case 1:
        result = KOVALogHUBFMXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize,
                                     path.c_str(), isDir);
        forwarded = checkRecord(result, as(3, ip));
        break;
    case 2:
        result = KOVALogWebDAVXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize,
                                      path.c_str(), isDir);
        forwarded = checkRecord(result, as(4, ip));
        break;
    case 3:
        result = KOVALogTFTPXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                    isDir);
        forwarded = checkRecord(result, as(7, ip));
        break;
    case 4:
        result = KOVALogAFPXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                   isDir);
        forwarded = checkRecord(result, as(6, normalized(ip)));
        break;
    case 5:
        result = KOVALogSMBXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                   isDir);
        if (!smbEnabled(event)) {
            if (result != 0 || !datagrams().empty())
                std::abort();
        } else {
            forwarded = checkRecord(result, as(5, normalized(ip)));
        }
        break;
    case 6: {
        const uint8_t flags = input.number<uint8_t>();
        forwarded = logPermissionChange(as(5, ip), flags, input.rest());
        break;
    }
    case 7:
        result = KOVALogFTPXferLog(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(),
                                   isDir, 0);
        forwarded = checkRecord(result, as(1, ip));
        break;
    case 8: {
        // Protocols 0 and 8 too: nothing is sent for them.
        const Event e = as(which / 10 % 9, ip);
        result = SyslogSend(ip.c_str(), user.c_str(), event.c_str(), fileSize, path.c_str(), isDir,
                            e.protocol);
        if (harness::protocolTag(e.protocol) == nullptr) {
            if (result != -1)
                std::abort();
        } else {
            if (result != 0)
                std::abort();
            forwarded = e;
        }
        break;
    }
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
        if (room > 0 && text != harness::printfSizeText(static_cast<int64_t>(fileSize))
                                    .substr(0, static_cast<size_t>(room - 1)))
            std::abort();
        break;
    }
    }
    if (result != 0 && result != -1)
        std::abort();
    // Every record a call sent was taken and compared above.
    if (!datagrams().empty())
        std::abort();
    checkSyslog(forwarded);
    return 0;
}

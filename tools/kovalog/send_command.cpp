/*
 * Sends one hand-made event through the library entry that belongs to the requested service. A
 * single table ties service names to entries, and both the list of names and the dispatch walk it,
 * so a new service of the common signature needs only a row there. The permission change takes a
 * record instead of plain arguments and has its own path.
 */
#include "send_command.h"

#include <kovalog.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kovalog_cli {

namespace {

using Entry = int (*)(const char *, const char *, const char *, uint64_t, const char *, int);

// Fits the FTP entry, which takes one argument more, to the common signature by passing 0 for the
// last.
int ftpEntry(const char *ip, const char *user, const char *event, uint64_t size, const char *path,
             int isDir) {
    return KOVALogFTPXferLog(ip, user, event, size, path, isDir, 0);
}

struct Service {
    const char *name;
    const char *entryName;
    Entry entry;  // null: the permission change, which takes a record
};

// The order here is the order sendServices() returns.
constexpr Service kServices[] = {
    {"ftp", "KOVALogFTPXferLog", ftpEntry},
    {"webdesk", "KOVALogHUBFMXferLog", KOVALogHUBFMXferLog},
    {"webdav", "KOVALogWebDAVXferLog", KOVALogWebDAVXferLog},
    {"smb", "KOVALogSMBXferLog", KOVALogSMBXferLog},
    {"afp", "KOVALogAFPXferLog", KOVALogAFPXferLog},
    {"tftp", "KOVALogTFTPXferLog", KOVALogTFTPXferLog},
    {"permchg", "KOVALogSMBPermChgLog", nullptr},
};

std::string readWholeFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot read the ACL file");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The record only borrows its pointers from the request and the local acl, so both must outlive
// the library call.
int sendPermissionChange(const SendRequest &request) {
    const std::string acl =
        request.aclFile.empty() ? std::string() : readWholeFile(request.aclFile);
    PermChgRecord record{};
    record.ip = request.ip.c_str();
    record.user = request.user.c_str();
    record.event = request.event.c_str();
    record.path = request.path.c_str();
    // No ACL file and an empty one look the same to the library: a null pointer and length 0.
    record.acl = acl.empty() ? nullptr : reinterpret_cast<const unsigned char *>(acl.data());
    record.aclLength = static_cast<uint32_t>(acl.size());
    record.isDir = request.isDir ? 1 : 0;
    record.size = request.size;
    XferLogPlugin plugin{};
    plugin.payload = &record;
    return KOVALogSMBPermChgLog(&plugin);
}

}  // namespace

std::vector<std::string> sendServices() {
    std::vector<std::string> names;
    for (const auto &service : kServices)
        names.emplace_back(service.name);
    return names;
}

int runSend(const SendRequest &request) {
    for (const auto &service : kServices) {
        if (request.service != service.name)
            continue;
        // Checked before the call, so a misplaced option sends nothing.
        if (service.entry != nullptr && !request.aclFile.empty())
            throw std::invalid_argument("--acl-file is for the permchg service only");
        const int result =
            service.entry
                ? service.entry(request.ip.c_str(), request.user.c_str(), request.event.c_str(),
                                request.size, request.path.c_str(), request.isDir ? 1 : 0)
                : sendPermissionChange(request);
        fmt::print("{}: {}\n", service.entryName, result);
        // Only -1 counts as failure; any other result is printed and exits 0.
        return result == -1 ? 1 : 0;
    }
    throw std::invalid_argument("unknown service " + request.service);
}

}  // namespace kovalog_cli

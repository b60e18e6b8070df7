// The entries of the web file manager, WebDAV, AFP and TFTP services.
#include "common/export.h"
#include "common/normalize_ip.h"
#include "common/protocol_table.h"

KOVALOG_EXPORT int KOVALogHUBFMXferLog(const char *ip, const char *user, const char *event,
                                       uint64_t size, const char *path, int isDir) {
    return KOVALogXferLog(ip, user, event, size, path, isDir, kovalog::kWebDeskProtocol);
}

KOVALOG_EXPORT int KOVALogWebDAVXferLog(const char *ip, const char *user, const char *event,
                                        uint64_t size, const char *path, int isDir) {
    return KOVALogXferLog(ip, user, event, size, path, isDir, kovalog::kWebDavProtocol);
}

KOVALOG_EXPORT int KOVALogTFTPXferLog(const char *ip, const char *user, const char *event,
                                      uint64_t size, const char *path, int isDir) {
    return KOVALogXferLog(ip, user, event, size, path, isDir, kovalog::kTftpProtocol);
}

// AFP normalises its address like SMB but is not filtered by level.
KOVALOG_EXPORT int KOVALogAFPXferLog(const char *ip, const char *user, const char *event,
                                     uint64_t size, const char *path, int isDir) {
    kovalog::AddressCopy copy;
    return KOVALogXferLog(kovalog::NormalizeIP(ip, copy), user, event, size, path, isDir,
                          kovalog::kAfpProtocol);
}
